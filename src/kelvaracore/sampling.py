"""Sampling settings of a data load."""
