"""OrvexGrpcClient's episode end and reset requests against a loopback HTTP
service, and its construction. No numpy needed."""

import pytest

from conftest import free_port

from korvane import config
from korvane.grpc_client import OrvexGrpcClient

pytestmark = pytest.mark.portable


@pytest.mark.parametrize("server_url,env_url,expected_path", [
    (None, "BASE", "/sessions/episodes/end"),
    ("", "BASE", "/sessions/episodes/end"),
    ("BASE/", "unused", "//sessions/episodes/end"),
])
def test_episode_end_url(http, make_client, monkeypatch, server_url, env_url, expected_path):
    monkeypatch.setattr(config, "ORVEX_HTTP_SERVER", env_url.replace("BASE", http.url))
    client = make_client("127.0.0.1:%d" % free_port(), user_id="u-9")
    url = server_url.replace("BASE", http.url) if server_url else server_url
    assert client.end_episode(url) is True
    [req] = http.requests
    assert (req["method"], req["path"]) == ("POST", expected_path)


def test_episode_request_bodies(http, make_client):
    client = make_client("127.0.0.1:%d" % free_port(), user_id="u-7")
    assert client.repo_id is None
    client.end_episode(http.url)
    client.repo_id = "team/ds"
    client.end_episode(http.url)
    client.reset_episode(http.url)
    bodies = [r["body"] for r in http.requests]
    assert [r["json"] for r in http.requests] == [
        {"userId": "u-7", "repoId": None}, {"userId": "u-7", "repoId": "team/ds"}, {"userId": "u-7"}]
    assert bodies[0].index(b'"userId"') < bodies[0].index(b'"repoId"')
    assert all(r["headers"]["Content-Type"] == "application/json" for r in http.requests)


@pytest.mark.parametrize("name,status,body,ok,line", [
    ("end_episode", 200, {"episodeIndex": 3, "totalEpisodes": 4}, True,
     "[gRPC Client] Episode 3 ended, total episodes: 4"),
    ("end_episode", 200, {}, True, "[gRPC Client] Episode None ended, total episodes: None"),
    ("end_episode", 200, {"episodeIndex": "7", "totalEpisodes": None}, True,
     "[gRPC Client] Episode 7 ended, total episodes: None"),
    ("reset_episode", 200, {"framesCleared": 12}, True, "[gRPC Client] Episode reset, 12 frames cleared"),
    ("end_episode", 500, {}, False, "[gRPC Client] Failed to end episode: HTTP status 500"),
    ("reset_episode", 404, {}, False, "[gRPC Client] Failed to reset episode: HTTP status 404"),
    ("end_episode", 200, [1, 2], False, "[gRPC Client] Failed to end episode: reply is not a JSON object"),
    ("reset_episode", 200, b"<html>", False, "[gRPC Client] Failed to reset episode: reply is not JSON"),
])
def test_episode_replies(http, make_client, capsys, name, status, body, ok, line):
    path = "/sessions/episodes/end" if name == "end_episode" else "/sessions/episodes/reset"
    http.reply(path, status=status, body=body)
    client = make_client("127.0.0.1:%d" % free_port())
    assert getattr(client, name)(http.url) is ok
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(line), out


def test_episode_request_to_a_closed_port(make_client, capsys):
    client = make_client("127.0.0.1:%d" % free_port())
    assert client.reset_episode("http://127.0.0.1:%d" % free_port()) is False
    assert client.end_episode("not a url") is False
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[gRPC Client] Failed to reset episode: ")
    assert out[1].startswith("[gRPC Client] Failed to end episode: ")


def test_default_client(make_client):
    client = make_client()
    assert client.user_id == "default"
    assert client.repo_id is None
    assert client._pending_futures == []


@pytest.mark.parametrize("location", ["GRPC://127.0.0.1:5", "http://127.0.0.1:5", "127.0.0.1", "grpc+tcp://h:1"])
def test_unusable_locations_fail_construction(location):
    # Each gets "grpc://" in front, which no Flight client can use.
    with pytest.raises(ValueError):
        OrvexGrpcClient(location)
