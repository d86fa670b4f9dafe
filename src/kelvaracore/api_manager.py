"""The request manager: launches and terminates worker nodes, creates and
kills worker processes and sends requests to them."""


class KVRApiManager:
    """Sends requests to the processes of workers."""

    def get_response(self, node, process_id=0, request=None):
        """The reply record of one request to process `process_id` of `node`
        (an EmptyResponse with an error result when the request failed)."""
        from kelvaracore.wirecaller import WebSocketClient
        client = WebSocketClient(node, process_id=process_id)
        try:
            return client.api_get_response(request)
        finally:
            client.disconnect()


api_manager_glbl = KVRApiManager()
