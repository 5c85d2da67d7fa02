"""The test peers of a live benchmark session, in a process of their own: the
stand-in hosted service (tests/peers/signalling.py), the Node Flight server
(counting only) and headless Chromium on the operator page. Their Python
drivers (an HTTP server, pipe readers) run threads that would otherwise share
the benchmark's GIL and so weigh on the very times it measures.

Started by live_session.py; speaks JSON lines. On start it prints
{"service_url", "flight_location"}, then answers one line per request:
  {"op": "start_operator", "user_id"}  opens the operator page and starts it
  {"op": "video_stats"}                 the page's per-track video statistics
  {"op": "flight_stats"}                what the Flight server received
  {"op": "page_eval", "expr"}           the value of a script run in the operator page
  {"op": "close_page"}                  closes the operator page (the operator leaves)
  {"op": "fresh_offers"}                each new offer starts its user's exchange afresh,
                                        as for sessions served one after another
  {"op": "wait_offers", "count", "timeout"}  waits (at most timeout s) until that many offers
                                        were posted; the offers posted
  {"op": "close"}                       closes every peer, then exits
Run inside scripts/in-netns.sh, as the benchmark is.
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

from browser import Browser  # noqa: E402
from flight_peer import FlightPeer  # noqa: E402
from signalling import Signalling  # noqa: E402


def offers(service):
    """The offers posted so far (called under the service's lock)."""
    return sum(1 for (method, path, body) in service.requests if method == "POST" and path == "/webrtc/offer")


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    flight = FlightPeer()
    flight.set(discard=True)
    service = Signalling().__enter__()
    browser = Browser()
    page = None
    try:
        reply({"service_url": service.url, "flight_location": flight.location})
        for line in sys.stdin:
            req = json.loads(line)
            op = req["op"]
            try:
                if op == "start_operator":
                    page = browser.open(service.url + "/operator.html")
                    page.eval("startOperator(%s); 0" % json.dumps(req["user_id"]))
                    reply({"ok": True})
                elif op == "video_stats":
                    reply({"ok": True, "result": page.eval("videoStats()")})
                elif op == "page_eval":
                    reply({"ok": True, "result": page.eval(req["expr"])})
                elif op == "close_page":
                    if page is not None:
                        page.close()
                        page = None
                    reply({"ok": True})
                elif op == "fresh_offers":
                    service.fresh_offers = True
                    reply({"ok": True})
                elif op == "wait_offers":
                    with service.lock:
                        service.lock.wait_for(lambda: offers(service) >= req["count"], req.get("timeout", 60))
                        count = offers(service)
                    reply({"ok": True, "result": count})
                elif op == "flight_stats":
                    reply({"ok": True, "result": flight.stats()})
                elif op == "close":
                    break
                else:
                    reply({"error": "unknown op %r" % op})
            except Exception as e:  # reported to the benchmark, which stops
                reply({"error": "%s: %s" % (type(e).__name__, e)})
    finally:
        browser.close()
        service.__exit__(None, None, None)
        flight.close()
    reply({"ok": True})


if __name__ == "__main__":
    main()
