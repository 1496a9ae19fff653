"""What the package tests share: one scratch folder per run and the way they run their classes.

    package_support.run_tests(rest)   # after the test's own options are parsed
"""

import sys
import tempfile
import unittest
from pathlib import Path

_scratch = None


def scratch():
    """One temporary folder per run, removed when run_tests ends."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.TemporaryDirectory(prefix="vendaro-package-test-")
    return Path(_scratch.name)


def run_tests(rest):
    """Runs the calling script's test classes (rest: unittest's arguments, such as a class name)
    and gives the exit status."""
    global _scratch
    try:
        program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    finally:
        if _scratch is not None:
            _scratch.cleanup()
            _scratch = None
    return 0 if program.result.wasSuccessful() else 1
