"""Korvane SDK for robot teleoperation and data collection."""
from types import ModuleType
from typing import Any, Awaitable, Callable, Mapping, Sequence

__all__ = ["config", "OrvexSession", "OrvexGrpcClient", "WebRTCStreamer", "authenticate_with_browser"]

config: ModuleType
"""Settings read from the environment when the package is loaded.

Attributes:
    ORVEX_HTTP_SERVER: The base URL of the hosted service (signalling, episode and session calls,
        dataset export).
    ORVEX_GRPC_SERVER: The location of the Flight recording server.
    LUMARA_URL: The base URL of the web front end with the login and operator pages.
    TURN_USERNAME: The TURN relay's user name, or None.
    TURN_CREDENTIAL: The TURN relay's credential, or None.
    HF_HOME: The robot library's cache root.
    HF_LEROBOT_HOME: The robot library's home; the saved set-up lives in its "korvane" folder.
"""

class OrvexSession:
    """A recording session: the live link to the operator's page and the upload of recorded frames.

    The link's network work runs on a private event-loop thread, so the blocking forms need no event
    loop of the caller's; the awaitable forms (blocking=False) are awaited on the caller's own loop.
    """

    def __init__(self, camera_names: list[str], repo_id: str = "dataset", robot_type: str = "unknown",
                 fps: int = 30, server_url: str | None = None, user_id: str | None = None) -> None:
        """Creates the session and its upload client; nothing connects yet.

        Args:
            camera_names: The camera keys ("observation.images.cam_<name>"), one live video track each.
            repo_id: The repository id the frames are recorded under; an empty one leaves it to the page.
            robot_type: The robot type, sent with the episodes' last frames and the dataset export.
            fps: The frame rate, sent with the episodes' last frames and the dataset export.
            server_url: The base URL of the hosted service; None or "" takes korvane.config.ORVEX_HTTP_SERVER.
            user_id: The user to record for; None runs the browser login here (authenticate_with_browser).

        Raises:
            OSError: The browser login could not open its callback port.
            RuntimeError: This process was forked from one that had already made an upload client; make
                the client in the child, after the fork (none in the parent before it), or start the child
                with the "spawn" or "forkserver" start method of multiprocessing.
        """

    def connect(self, timeout: float = 15.0, blocking: bool = True) -> Any:
        """Opens the live link to the operator's page.

        Args:
            timeout: How long to wait, in seconds, for the page to connect once the offer is sent.
            blocking: False returns an awaitable for the caller's event loop instead.

        Returns:
            True when the link and its control channel are open (the page is told "waiting"), False when
            they did not open within timeout; with blocking=False, an awaitable of that.

        Raises:
            TimeoutError: The signalling service did not take the offer in time, or the blocking form
                took more than timeout + 5 seconds.
            RuntimeError: The service refused the offer, the link was closed while waiting for the page's
                answer, or the live video plug-in (GStreamer) cannot be loaded.
            ValueError: The page's answer is not a usable description.
        """

    def wait_for_command(self, timeout: float = 1.0, blocking: bool = True) -> str | None | Awaitable[str | None]:
        """Takes the next command from the operator's page.

        Args:
            timeout: How long to wait, in seconds.
            blocking: False returns an awaitable for the caller's event loop instead.

        Returns:
            The command's text ("start", "end_episode", "retry_episode", "end", ...), or None when none
            came within timeout; with blocking=False, an awaitable of that.

        Raises:
            TimeoutError: The session's loop thread did not keep up (blocking form); a command taken
                meanwhile stays queued for the next wait.
        """

    def close(self, export: bool = True, blocking: bool = True) -> Any:
        """Ends the session.

        Every logged frame is delivered (or has failed) before the upload client stops; then, with
        export=True and frames recorded, the dataset export is requested (once per session); last the live
        link is closed. A blocking close that waits a while for the recording server says how many frames
        it waits for; Ctrl-C then leaves them, each reported as not sent (the one being sent as possibly
        delivered), requests no export, and raises KeyboardInterrupt. A close whose awaiting task is
        cancelled before its frames are delivered (Ctrl-C under asyncio.run cancels it) requests no export
        either; it still delivers the frames and closes the link. Either way a warning says that the
        export was skipped.

        Args:
            export: Whether to request the dataset export.
            blocking: False returns an awaitable for the caller's event loop instead.

        Returns:
            None; with blocking=False, an awaitable of None.

        Raises:
            TimeoutError: The blocking close made no progress for korvane.session._CLOSE_TIMEOUT seconds.
            KeyboardInterrupt: Ctrl-C while the blocking close waited (no export is requested).
        """

    def update_frame(self, camera_key: str, frame: Any) -> None:
        """Hands the newest image of a camera to its live video track; the image is held by reference.

        Args:
            camera_key: The camera key of the track; a key without a track is ignored.
            frame: The image, H x W x 3 unsigned 8-bit RGB (a numpy array or any buffer).

        Raises:
            ValueError: The image is not H x W x 3 unsigned 8-bit.
        """

    def log_frame(self, observation: Mapping[str, Any], action: Any, episode_end: bool = False) -> None:
        """Queues one frame for upload in the current episode and returns at once.

        Args:
            observation: The logged frame: "timestamp", "state" and the camera keys' images (by reference).
            action: The action values, a list of numbers.
            episode_end: Whether this is the episode's last frame (it carries the frame rate and robot type).

        Raises:
            RuntimeError: The session is closed (its upload client is shut down), or was made by the
                process this one was forked from (make the session in the child, after the fork).
        """

    def end_episode(self) -> bool:
        """Ends the current episode once its frames are delivered.

        Returns:
            True when the service accepted the end (the episode index moves on); False when it did not,
            after the failure was printed.
        """

    def reset_episode(self) -> bool:
        """Discards the current episode's frames on the service, to record the episode again.

        Returns:
            True when the service accepted the reset; False when it did not, after the failure was printed.
        """

    def send_status(self, status: str, data: Mapping[str, Any] | None = None) -> None:
        """Sends a status message to the operator's page; dropped while the link is not open.

        Args:
            status: The status ("waiting", "recording", "idle", ...).
            data: More members of the message, or None.
        """

    def get_camera_selection(self) -> Any:
        """The cameras the operator selected on the page.

        Returns:
            The selection as the page sent it (a list of camera keys), or None.
        """

    @property
    def user_id(self) -> str:
        """The user id of the session."""

    @property
    def is_connected(self) -> bool:
        """Whether the live link and its control channel are open."""

    @property
    def dataset_name(self) -> Any:
        """The dataset name the operator gave on the page, or None."""

    @property
    def repo_id(self) -> Any:
        """The repository id the operator gave on the page, or None."""

    @property
    def episode_index(self) -> int:
        """The index of the current episode, from 0."""

    @property
    def episode_frame_count(self) -> int:
        """Frames logged in the current episode."""

    @property
    def total_frame_count(self) -> int:
        """Frames logged in the session."""

class OrvexGrpcClient:
    """Uploads recorded frames to the Flight recording server, in the background and in order."""

    repo_id: str | None
    """The repository id the frames are recorded under, or None."""

    def __init__(self, server_url: str | None = "", user_id: str = "default") -> None:
        """A client of the Flight recording server.

        Args:
            server_url: The server's location ("grpc://host:port", "grpc+tls://host:port", or host:port);
                None or "" takes korvane.config.ORVEX_GRPC_SERVER.
            user_id: The user the frames are recorded for.

        Raises:
            ValueError: The location is not a valid grpc://, grpc+tcp:// or grpc+tls:// address.
            RuntimeError: This process was forked from one that had already made an upload client; make
                the client in the child, after the fork (none in the parent before it), or start the child
                with the "spawn" or "forkserver" start method of multiprocessing.
        """

    @property
    def user_id(self) -> str:
        """The user id the frames are recorded for."""

    def log_robot_data(self, observation: Mapping[str, Any], action: Any, episode_end: bool = False,
                       fps: Any = None, robot_type: Any = None) -> None:
        """Queues one frame for upload and returns at once; the images are held by reference.

        Args:
            observation: The logged frame: "timestamp", "state" and the images under keys holding
                "observation.images.".
            action: The action values, a list of numbers.
            episode_end: Whether this is the episode's last frame.
            fps: The frame rate, kept on the episode's last frame only.
            robot_type: The robot type, kept on the episode's last frame only.

        Raises:
            RuntimeError: The client is shut down, or was made by the process this one was forked from
                (make the client in the child, after the fork).
        """

    def wait_pending(self, timeout: float = 5.0) -> None:
        """Waits for each pending upload.

        An upload not finished within timeout is reported ("gRPC call failed: ...") and no longer
        tracked.

        Args:
            timeout: How long to wait for each upload, in seconds.
        """

    def shutdown(self) -> None:
        """Stops the upload workers.

        Waits for the pending uploads as wait_pending does, then stops the workers once every queued
        upload has run. Once an upload has run out of its deadline (the server stopped answering), the
        uploads queued behind it fail at once, each with its line, until one succeeds again.
        """

    def end_episode(self, http_server_url: str | None = None) -> bool:
        """Tells the service that the current episode ended, once its frames are delivered.

        Args:
            http_server_url: The base URL of the hosted service; None takes korvane.config.ORVEX_HTTP_SERVER.

        Returns:
            True when the service accepted it; False when it did not, after the failure was printed.
        """

    def reset_episode(self, http_server_url: str | None = None) -> bool:
        """Asks the service to discard the current episode's frames, once they are delivered.

        Args:
            http_server_url: The base URL of the hosted service; None takes korvane.config.ORVEX_HTTP_SERVER.

        Returns:
            True when the service accepted it; False when it did not, after the failure was printed.
        """

    def close(self) -> None:
        """Does nothing.

        The upload workers keep running and pending uploads are not waited for (shutdown() does both).
        Leaving a with block calls it.
        """

    def __enter__(self) -> "OrvexGrpcClient": ...
    def __exit__(self, *args: Any) -> None: ...

class WebRTCStreamer:
    """The live link to the operator's capture page.

    One video track per camera and the "control" data channel, set up through the hosted signalling
    service.
    """

    def __init__(self, signaling_url: str, on_command: Callable[[str], Any] | None = None,
                 user_id: str | None = None) -> None:
        """A streamer for the signalling service; nothing connects yet.

        Args:
            signaling_url: The base URL of the signalling service.
            on_command: Called with each command's text as it arrives (on the link's thread); its errors
                are logged.
            user_id: The user to set the link up for; None runs the browser login here
                (authenticate_with_browser).

        Raises:
            OSError: The browser login could not open its callback port.
        """

    @property
    def user_id(self) -> str:
        """The user id the link is set up for."""

    @property
    def signaling_url(self) -> str:
        """The base URL of the signalling service."""

    @property
    def peer_connection(self) -> Any:
        """The peer connection, or None before it is created."""

    @property
    def video_tracks(self) -> dict[str, Any]:
        """The video track of each camera key."""

    def create_peer_connection(self, camera_names: Sequence[str]) -> Awaitable[None]:
        """Creates the peer connection with a video track per camera and the control channel.

        Args:
            camera_names: The camera keys, one track each.

        Returns:
            An awaitable of None; it raises RuntimeError when the live video plug-in (GStreamer) cannot
            be loaded.

        Raises:
            TypeError: A camera name is not text.
        """

    def update_camera_frame(self, camera_name: str, frame: Any) -> None:
        """Hands the newest image of a camera to its track, held by reference.

        Args:
            camera_name: The camera key of the track; a key without a track is ignored.
            frame: The image, H x W x 3 unsigned 8-bit RGB.

        Raises:
            ValueError: The image is not H x W x 3 unsigned 8-bit.
        """

    def connect(self, camera_names: Sequence[str]) -> Awaitable[None]:
        """Creates the peer connection, sends the offer and waits for the page's answer.

        Args:
            camera_names: The camera keys, one track each.

        Returns:
            An awaitable of None. On failure the link is closed and the awaitable raises TimeoutError
            (the offer was not taken in time), RuntimeError (the offer was refused, polling stopped before
            an answer, or GStreamer cannot be loaded) or ValueError (the answer is not usable).

        Raises:
            TypeError: A camera name is not text.
        """

    def close(self) -> Awaitable[None]:
        """Closes the link: the candidate polling, the peer connection and the signalling session.

        Returns:
            An awaitable of None; safe to await again.
        """

    @property
    def is_connected(self) -> bool:
        """Whether the peer connection is connected and the control channel open."""

    @property
    def dataset_name(self) -> Any:
        """The dataset name the operator gave on the page, or None."""

    @property
    def repo_id(self) -> Any:
        """The repository id the operator gave on the page, or None."""

    @property
    def selected_cameras(self) -> Any:
        """The cameras the operator selected on the page, or None."""

    def wait_for_command(self, timeout: float | None = None) -> Awaitable[str | None]:
        """Takes the next command from the operator's page.

        Args:
            timeout: How long to wait, in seconds; None waits without a limit.

        Returns:
            An awaitable of the command's text, or of None when none came within timeout. A command
            taken for a waiter that was cancelled stays queued.
        """

    def send_status(self, status: str, data: Mapping[str, Any] | None = None) -> None:
        """Sends a status message on the control channel; dropped while it is not open.

        Args:
            status: The status ("waiting", "recording", "idle", ...).
            data: More members of the message, or None.

        Raises:
            RuntimeError: The open channel refused the message.
        """

def authenticate_with_browser(frontend_url: str = "http://127.0.0.1:8787", callback_port: int = 8765) -> str:
    """Logs the user in through the front end's login page in the web browser.

    Opens the page and waits for its callback on http://127.0.0.1:<callback_port>/callback with the
    user name, for up to 300 seconds.

    Args:
        frontend_url: The base URL of the web front end.
        callback_port: The loopback port of the callback server.

    Returns:
        The user name, or "default" when none came in time.

    Raises:
        OSError: The callback port cannot be opened (it is in use).
        OverflowError: callback_port is not a port number (0-65535).
    """
