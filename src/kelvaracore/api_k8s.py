"""Console API records: saved region logins, tokens, models, apps and add-ons."""
