"""Task and process errors."""
