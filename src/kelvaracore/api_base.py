"""Configuration records: connections, engines, workers and jobs; request and
reply bases of the worker protocol."""
