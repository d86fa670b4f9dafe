"""kelvaracore: client and worker library of the Kelvara data-science platform.

The public surface lives in the native extension modules
(`kelvaracore.<module>`); importing the package root stays cheap and
imports none of them.
"""
__version__ = "0.1.0"
