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


def test_version_check_text_is_built_in():
    # The check itself can only fail under another interpreter; make sure the
    # module carries the message it would raise there.
    with open(ov.__file__, "rb") as f:
        binary = f.read()
    assert (b"Python version mismatch: module was compiled for Python %s, "
            b"but the interpreter version is incompatible: %s.") in binary
