"""SQL helpers."""
