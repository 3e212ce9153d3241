import _kernel


def test_abi():
    assert _kernel.ABI == 4
