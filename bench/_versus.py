"""How a measured cost compares with its reference, printed the same way round by every
benchmark (bench/timing.hpp has the C++ twin): "2.31x faster than orjson" or "1.80x slower
than orjson", the number never below 1. Imported by the scripts, never run alone."""


def versus(cost, reference, what):
    if cost <= reference:
        return "%.2fx faster than %s" % (reference / cost, what)
    return "%.2fx slower than %s" % (cost / reference, what)


def versus_rates(rate, reference_rate, what):
    """The same for throughputs (bytes or tokens per second): the higher rate is faster."""
    return versus(1.0 / rate, 1.0 / reference_rate, what)
