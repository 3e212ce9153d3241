import sys


def pytest_terminal_summary(terminalreporter):
    """What the feature-reaching random hosts reached, when they ran."""
    host = sys.modules.get("feature_host")
    if host is not None and host.COVERAGE.operations:
        terminalreporter.write_sep("-", "random hosts reached")
        terminalreporter.write_line(host.COVERAGE.table())
