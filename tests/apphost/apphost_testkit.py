"""Helpers of the app host client tests: the upload token and log record
readers."""
from shared_testkit import leveled_messages as messages, log_text  # noqa: F401  (the tests take them from here)

TOKEN = "secret-upload-token-123"
