"""A live OrvexSession for the teleop benchmark: headless Chromium answers
through the stand-in signalling service (tests/peers), frames go to the Node
Flight server, which only counts them. Run inside scripts/in-netns.sh."""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))


def live_session(camera_keys, fps=30):
    from browser import Browser
    from flight_peer import FlightPeer
    from signalling import Signalling

    import korvane
    from korvane import OrvexSession

    flight = FlightPeer()
    flight.set(discard=True)
    korvane.config.ORVEX_GRPC_SERVER = flight.location
    service = Signalling().__enter__()
    browser = Browser()
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator(%s); 0" % json.dumps("bench"))
    session = OrvexSession(list(camera_keys), repo_id="teleoperation", robot_type="so101_follower", fps=fps,
                           server_url=service.url, user_id="bench")
    if not session.connect(timeout=30):
        raise RuntimeError("the page did not connect")
    decoded_at_start = [s.get("framesDecoded", 0) for s in page.eval("videoStats()")]

    def cleanup():
        """Closes everything; returns what reached the peers: the uploads the
        Flight server finished (the close waits for the last one) and the
        frames the page decoded per track, in total and during the run."""
        stats = page.eval("videoStats()")
        session.close(export=False)
        puts = flight.stats()
        browser.close()
        service.__exit__(None, None, None)
        flight.close()
        decoded = [s.get("framesDecoded", 0) for s in stats]
        return {"uploads_delivered": puts.get("puts"), "upload_bytes": puts.get("bytes"),
                "page_frames_decoded": decoded,
                "page_frames_decoded_in_run": [b - a for a, b in zip(decoded_at_start, decoded)],
                "page_frame_sizes": [[s.get("frameWidth"), s.get("frameHeight")] for s in stats]}

    return session, cleanup
