#!/usr/bin/python3
"""Holds one unit's snapshot from its retained state and changes; prints it after each message.
Usage: examples/mqtt_consumer.py HOST[:PORT] PREFIX/UNIT"""
import json, sys
import paho.mqtt.client as mqtt

held = {}  # the latest "state" and "changes" of the unit

def on_message(client, userdata, message):
    held[message.topic.rsplit("/", 1)[1]] = json.loads(message.payload) if message.payload else None
    state, changes = held.get("state"), held.get("changes")
    if not state:
        return
    snapshot = dict(state["snapshot"])
    if changes and changes["base"] == state["cycle"]:  # every member changed since that state
        for key, value in changes["changes"].items():
            snapshot[key] = {**snapshot.get(key, {}), **value} if isinstance(value, dict) else value
    print(json.dumps(snapshot, ensure_ascii=False), flush=True)

client = mqtt.Client()
client.on_connect = lambda c, *_: c.subscribe([(sys.argv[2] + "/state", 0), (sys.argv[2] + "/changes", 0)])
client.on_message = on_message
host, _, port = sys.argv[1].partition(":")
client.connect(host, int(port or 1883))
client.loop_forever()
