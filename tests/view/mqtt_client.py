#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An outside MQTT client for the view's tests, on python3-paho-mqtt.

relay: over the view's WebSocket (or straight to a broker with --tcp),
  driven by stdin lines ("subscribe TOPIC", "publish TOPIC PAYLOAD [retain]",
  "flood COUNT SIZE" at QoS 0, "connect", "quit"); prints "connect RC", "subscribed", "message TOPIC
  PAYLOAD RETAIN", "disconnect RC" as they happen.
flood: publishes COUNT messages of SIZE bytes, QoS 1, to a broker over TCP,
  then prints "published".
stall: opens a WebSocket by hand, subscribes to TOPIC and never reads
  again, a browser tab that hangs; prints "subscribed".
handshake: a WebSocket handshake offering PROTOCOL ("" for none), from a
  page of ORIGIN (none by default, as clients other than browsers); prints
  the HTTP status line.
"""
import argparse
import base64
import os
import socket
import ssl
import struct
import sys
import threading

import paho.mqtt.client as mqtt


def say(*words):
    print(*words, flush=True)


def relay(args):
    transport = "tcp" if args.tcp else "websockets"
    client = mqtt.Client(client_id=args.client_id, transport=transport)
    if not args.tcp:
        # As a browser on the view's own page: paho's own Origin names https
        # whatever the transport, which the view refuses from a page.
        scheme = "https" if args.ca else "http"
        client.ws_set_options(path="/mqtt", headers={"Origin": "%s://%s:%d" % (scheme, args.host, args.port)})
    if args.ca:
        client.tls_set(ca_certs=args.ca)
    if args.username:
        client.username_pw_set(args.username, args.password)
    client.on_connect = lambda c, u, f, rc: say("connect", rc)
    client.on_subscribe = lambda c, u, mid, qos: say("subscribed", *qos)
    client.on_message = lambda c, u, m: say("message", m.topic, m.payload.decode(), int(m.retain))
    client.on_disconnect = lambda c, u, rc: say("disconnect", rc)
    try:
        client.connect(args.host, args.port, keepalive=60)
    except Exception as error:  # a refused handshake, a closed port
        say("disconnect", "refused", error)
    client.loop_start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "subscribe":
            client.subscribe(words[1], qos=1)
        elif words[0] == "publish":
            client.publish(words[1], words[2], qos=1, retain=len(words) > 3)
        elif words[0] == "flood":
            payload = os.urandom(int(words[2]))
            for _ in range(int(words[1])):
                client.publish("flood", payload, qos=0)
            say("flooded")
        elif words[0] == "connect":
            client.reconnect()
        elif words[0] == "quit":
            break
    client.disconnect()
    client.loop_stop()


def flood(args):
    client = mqtt.Client(client_id="flood")
    client.connect(args.host, args.port)
    client.loop_start()
    payload = os.urandom(args.size)
    for _ in range(args.count):
        client.publish(args.topic, payload, qos=1).wait_for_publish()
    say("published")
    client.disconnect()
    client.loop_stop()


def frame(payload):
    mask = os.urandom(4)
    masked = bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))
    return bytes([0x82, 0x80 | len(payload)]) + mask + masked


def handshake_request(port, protocol, origin=""):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET /mqtt HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if protocol:
        lines.append("Sec-WebSocket-Protocol: " + protocol)
    if origin:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode(errors="replace")


def handshake(args):
    with socket.create_connection((args.host, args.port)) as sock:
        sock.sendall(handshake_request(args.port, args.protocol, args.origin))
        say(read_head(sock).split("\r\n")[0])


def stall(args):
    # A small receive buffer, so that the view meets a full socket soon.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((args.host, args.port))
    sock.sendall(handshake_request(args.port, "mqtt"))
    read_head(sock)
    client_id = b"stall"
    connect = b"\x00\x04MQTT\x04\x02\x00\x3c" + struct.pack("!H", len(client_id)) + client_id
    topic = args.topic.encode()
    subscribe = b"\x00\x01" + struct.pack("!H", len(topic)) + topic + b"\x00"
    sock.sendall(frame(bytes([0x10, len(connect)]) + connect) + frame(bytes([0x82, len(subscribe)]) + subscribe))
    # CONNACK (4 bytes) and SUBACK (5 bytes), each in a frame of its own.
    received = b""
    while received.count(b"\x90\x03") == 0:
        chunk = sock.recv(1)
        if not chunk:
            say("closed")
            return
        received += chunk
    say("subscribed")
    threading.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["relay", "flood", "stall", "handshake"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tcp", action="store_true")
    parser.add_argument("--ca")
    parser.add_argument("--username")
    parser.add_argument("--password")
    parser.add_argument("--client-id", default="")
    parser.add_argument("--topic", default="flood")
    parser.add_argument("--protocol", default="")
    parser.add_argument("--origin", default="")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=256 * 1024)
    args = parser.parse_args()
    {"relay": relay, "flood": flood, "stall": stall, "handshake": handshake}[args.mode](args)


if __name__ == "__main__":
    main()
