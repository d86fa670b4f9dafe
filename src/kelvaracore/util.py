"""Helpers shared by the package's modules: typed lists, OS, JSON, date,
text and code-metadata helpers, and the package's own error types."""
