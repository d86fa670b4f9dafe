"""Defined connection configurations."""
