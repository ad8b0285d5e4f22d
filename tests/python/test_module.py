import importlib
import sys

import orvane_native as ov


def test_reimport_returns_same_module():
    first = sys.modules.pop("orvane_native")
    again = importlib.import_module("orvane_native")
    assert again is first


def test_module_docstring_and_cuda():
    assert "backgammon" in ov.__doc__
    assert ov.cuda_available() is False
