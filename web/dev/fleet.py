#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Publishes a synthetic fleet to a broker, as bridges would: per device a
retained status and device info, per source a retained layout and state;
then, with --events N, N live events spread over the sources.

    web/dev/fleet.py --port 1883 --devices 1000 --sources 10
    web/dev/fleet.py --port 1883 --devices 1000 --sources 10 --events 10000 --retained no
"""
import argparse
import datetime
import json

import paho.mqtt.client as mqtt


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def names(device, source):
    return f"device-{device:04d}", {"service": f"service-{source}", "object": "eth0", "interface": "ipv4"}


def topic(prefix, device_id, source):
    return f"{prefix}/{device_id}/{source['service']}/{source['object']}/{source['interface']}"


def entry(index, sequence, time):
    return {"id": str(index), "state": "active", "settings": {"address": f"10.0.0.{index}", "mtu": "1500"},
            "type": "added_entries", "sequence": sequence, "changed": time}


def retained(args):
    time = now()
    for device in range(args.devices):
        device_id, _ = names(device, 0)
        info = {"device": device_id, "version": "1.0.0", "host": f"host-{device}", "connected": time, "published": time}
        yield f"{args.prefix}/{device_id}/status", "online"
        yield f"{args.prefix}/{device_id}/device", json.dumps(info)
        for index in range(args.sources):
            _, source = names(device, index)
            base = topic(args.prefix, device_id, source)
            yield f"{base}/layout", json.dumps({"declaration": index + 1, "source": source, "layout": []})
            state = {"source": source, "sequence": 2, "updated": time,
                     "entries": [entry(1, 1, time), entry(2, 2, time)]}
            yield f"{base}/state", json.dumps(state)


def events(args):
    count = args.devices * args.sources
    for number in range(args.events):
        device_id, source = names(number % args.devices, (number // args.devices) % args.sources)
        sequence = 3 + number // count
        changes = {"address": f"10.0.1.{sequence % 250}", "mtu": "1500"}
        values = {**source, "id": "1", "type": "changed_entries",
                  "configuration_changes": " ".join(f'"{k}={v}"' for k, v in changes.items())}
        event = {"declaration": 1, "sequence": sequence, "received": now(), "source": source,
                 "values": values, "changes": changes}
        yield f"{topic(args.prefix, device_id, source)}/events", json.dumps(event)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", default="configuration-event")
    parser.add_argument("--devices", type=int, default=1000)
    parser.add_argument("--sources", type=int, default=10)
    parser.add_argument("--events", type=int, default=0)
    parser.add_argument("--retained", choices=("yes", "no"), default="yes")
    args = parser.parse_args()

    client = mqtt.Client(client_id="fleet-loader", protocol=mqtt.MQTTv311)
    client.max_inflight_messages_set(1000)
    client.connect("127.0.0.1", args.port)
    client.loop_start()
    sent = []
    if args.retained == "yes":
        sent += [client.publish(t, p, qos=1, retain=True) for t, p in retained(args)]
    sent += [client.publish(t, p, qos=1) for t, p in events(args)]
    for message in sent:
        message.wait_for_publish(60)
    client.disconnect()
    client.loop_stop()
    print(f"published {len(sent)} messages")


if __name__ == "__main__":
    main()
