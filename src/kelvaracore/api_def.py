"""Request and reply records of the worker protocol, file status and model
configuration records."""
