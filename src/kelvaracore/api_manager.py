"""The request manager: creates and kills worker processes and carries
requests to them, one request at a time per websocket client (a process's
heartbeat thread and the user's thread share one client)."""
import os as _os
import threading as _threading
from contextlib import contextmanager as _contextmanager

_LOCK_ATTR = "_kvr_request_lock"


class KVRApiManager:
    """Sends requests to the processes of workers. Every operation is recorded
    as (name, keyword arguments) in `calls`."""

    def __init__(self):
        self.calls: list = []
        self._guard = _threading.Lock()

    # -- helpers ----------------------------------------------------------------
    def _record(self, name: str, **kwargs) -> None:
        self.calls.append((name, kwargs))

    def request_lock(self, client):
        """The re-entrant lock that keeps the requests on `client` apart."""
        lock = client.__dict__.get(_LOCK_ATTR)
        if lock is None:
            with self._guard:
                lock = client.__dict__.setdefault(_LOCK_ATTR, _threading.RLock())
        return lock

    @_contextmanager
    def _on(self, client):
        if client is None:
            raise ValueError("No worker process: the process was never loaded")
        with self.request_lock(client):
            yield client

    @staticmethod
    def _error(msg: str, e: BaseException | None = None):
        from kelvaracore.baseglyphs import OPResult
        if e is not None:
            msg = f"{msg}{type(e).__name__}: {e}"
        return OPResult(error=True, msg=msg)

    @staticmethod
    def _process_0(node):
        from kelvaracore.wirecaller import WebSocketClient
        return WebSocketClient(node, process_id=0)

    # -- worker processes -----------------------------------------------------------
    def create_process(self, node=None, pool=True):
        """A new process on `node`: (its client, its number, OPResult); (None,
        None, error result) when the worker refuses or cannot be reached. The
        new process is pinged once before it is handed out."""
        from kelvaracore.api_def import CreateProcessRequest, PingRequest
        from kelvaracore.wirecaller import WebSocketClient
        self._record("create_process", node=node, pool=pool)
        boss = self._process_0(node)
        try:
            reply = boss.api_get_response(CreateProcessRequest(pool=bool(pool)))
        except Exception as e:  # noqa: BLE001  (an unreachable worker is a result, not an exception)
            return None, None, self._error("Could not create a worker process. ", e)
        finally:
            boss.disconnect()
        result = reply.op_result
        if result is None or not result.success or getattr(reply, "new_process_id", None) is None:
            if result is None or result.success:
                result = self._error("Could not create a worker process: the worker gave no process number")
            return None, None, result
        n = reply.new_process_id
        client = WebSocketClient(node, process_id=n, os_pid=reply.new_process_os_pid or -1)
        with self.request_lock(client):
            import time
            start = time.perf_counter()
            ping = client.api_get_op_result(PingRequest(), auto_shutdown=False)
            if ping.success:  # the latency the worksheet manager reports
                client.ping_last_result_sec = time.perf_counter() - start
        if not ping.success:
            client.disconnect()
            return None, None, ping
        return client, n, result

    def kill_process(self, node=None, process_id=None, kill_async=False):
        """Ends process `process_id` of `node` through the worker's process 0;
        the worker's result."""
        from kelvaracore.api_def import KillProcessRequest
        self._record("kill_process", node=node, process_id=process_id, kill_async=kill_async)
        boss = self._process_0(node)
        try:
            return boss.api_get_op_result(KillProcessRequest(process_id_to_kill=process_id))
        finally:
            boss.disconnect()

    # -- requests --------------------------------------------------------------------
    def get_op_result(self, wirecaller=None, request=None):
        """The OPResult of the worker's reply to `request`."""
        self._record("get_op_result", wirecaller=wirecaller, request=request)
        with self._on(wirecaller):
            return wirecaller.api_get_op_result(request)

    def get_response(self, wirecaller=None, request=None, node=None, process_id=0):
        """The reply record of `request`: on `wirecaller`, or on a client of its
        own to process `process_id` of `node` (closed afterwards)."""
        self._record("get_response", wirecaller=wirecaller, request=request, node=node, process_id=process_id)
        if wirecaller is None and node is not None:
            from kelvaracore.wirecaller import WebSocketClient
            client = WebSocketClient(node, process_id=process_id)
            try:
                return client.api_get_response(request)
            finally:
                client.disconnect()
        with self._on(wirecaller):
            return wirecaller.api_get_response(request)

    def get_df(self, wirecaller=None, request=None):
        """(dataframe or None, its metadata or None, OPResult) of `request`."""
        self._record("get_df", wirecaller=wirecaller, request=request)
        with self._on(wirecaller):
            df, meta, result = wirecaller.api_get_df(request)
        # The worker names the process that answered in the frame's metadata.
        if isinstance(meta, dict) and result is not None and result.process_uuid is None:
            result.process_uuid = meta.get("PROCESS_UUID")
        return df, meta, result

    def upload_files(self, client_path_list=None, node_path=None, client_path_to_cut=None, recursive=False,
                     skip_unmodified_files=True, wirecaller=None):
        """Uploads local files into the worker folder `node_path`; an OPResult
        (an error result carrying the failure when the upload raised)."""
        from kelvaracore.baseglyphs import OPResult
        self._record("upload_files", client_path_list=client_path_list, node_path=node_path,
                     client_path_to_cut=client_path_to_cut, recursive=recursive,
                     skip_unmodified_files=skip_unmodified_files, wirecaller=wirecaller)
        from kelvaracore.api_def import PingRequest
        with self._on(wirecaller):
            try:
                wirecaller.api_upload_files(list(client_path_list or []), node_path, client_path_to_cut,
                                            recursive, skip_unmodified_files)
                # The client's upload leaves its stream open: end it, and wait for
                # the worker's answer to a ping on the same connection, which comes
                # only after every chunk before it has been written.
                wirecaller._send_message(")NO_BODY(", {"STOP_MULTI_PART_APP_TO_NODE": True})
                done = wirecaller.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False)
            except Exception as e:  # noqa: BLE001
                wirecaller.reset_multi_part_state()
                wirecaller.disconnect()
                return self._error("Could not upload files to worker. ", e)
        if not done.success:
            return done
        return OPResult(success=True, msg="Files uploaded")


    # -- pings, logs and termination ---------------------------------------------------
    def ping(self, node=None, process_id=0, retry_connecting=False, wirecaller=None):
        """(seconds the ping took, OPResult): on `wirecaller`, or on a client of
        its own to process `process_id` of `node` (closed afterwards)."""
        import time
        from kelvaracore.api_def import PingRequest
        self._record("ping", node=node, process_id=process_id, retry_connecting=retry_connecting,
                     wirecaller=wirecaller)
        own = wirecaller is None
        client = wirecaller
        if own:
            from kelvaracore.wirecaller import WebSocketClient
            client = WebSocketClient(node, process_id=process_id)
        try:
            with self._on(client):
                start = time.perf_counter()
                result = client.api_get_op_result(PingRequest(), retry_connecting=retry_connecting)
                return time.perf_counter() - start, result
        finally:
            if own:
                client.disconnect()

    def view_logs(self, log_size_mb=1, node=None):
        """(the last `log_size_mb` megabytes of the worker's log, or None when it
        has none; OPResult), read through the worker's process 0."""
        from kelvaracore.api_def import ViewLogsRequest
        self._record("view_logs", log_size_mb=log_size_mb, node=node)
        boss = self._process_0(node)
        try:
            text, result = boss.api_get_str(ViewLogsRequest(log_size_mb=log_size_mb))
        finally:
            boss.disconnect()
        return (text or None), result  # a reply without body: no log

    def launch_node(self, region=None, instance_type_def=None, instance_config=None, service_type=None,
                    network_protocol=None, additional_params=None):
        """Launches a worker pod in `region` through the region's console (the
        cloud manager's node manager): (its node record or None, OPResult)."""
        from kelvaracore.skyberth import cloud_manager_glbl
        self._record("launch_node", region=region, instance_type_def=instance_type_def,
                     instance_config=instance_config, service_type=service_type,
                     network_protocol=network_protocol, additional_params=additional_params)
        return cloud_manager_glbl.launch_node(region, instance_type_def=instance_type_def,
                                              instance_config=instance_config, service_type=service_type,
                                              network_protocol=network_protocol,
                                              additional_params=additional_params)

    def terminate_node(self, region=None, instance_id=None, stop_reason=None):
        """Terminates the worker `instance_id` of `region` through the region's
        console (the cloud manager's node manager); the console's OPResult."""
        from kelvaracore.skyberth import cloud_manager_glbl
        self._record("terminate_node", region=region, instance_id=instance_id, stop_reason=stop_reason)
        return cloud_manager_glbl.terminate_node(region, instance_id=instance_id, stop_reason=stop_reason)

api_manager_glbl = KVRApiManager()


def _guard_after_fork():
    # A fork while another thread held the guard leaves it held for good in
    # the child: the child gets a free one.
    api_manager_glbl._guard = _threading.Lock()


if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_guard_after_fork)
