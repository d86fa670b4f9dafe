"""Fixtures shared by the app toolkit's tests."""
