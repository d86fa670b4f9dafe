"""The request manager: launches and terminates worker nodes, creates and
kills worker processes and sends requests to them."""
