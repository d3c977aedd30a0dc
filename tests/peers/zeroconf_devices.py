#!/usr/bin/python3
"""Exercise devices published by python3-zeroconf, an independent mDNS responder, on one of this
machine's own interfaces (multicast DNS needs a real one: the library skips loopback).

Usage: zeroconf_devices.py --address A    A: the interface's IPv4 address; the responder answers
there and every device's TCP listener is on A. Ready line: {"control_port": n}.

Control (plain HTTP JSON on control_port, 127.0.0.1):
  POST /device   {"service", "label", "txt": {k: v}, "host": name, "addresses": [a, ...],
                  "listen": bool, "blackhole": [a, ...]} -> {"instance": name, "port": n}
                 publishes instance label.service with its SRV on host (default: a host of its own) and
                 the host's A records in order (default [A]). listen false: the port is bound and listens
                 only after POST /listen, so connections are refused until then. blackhole: each of
                 these addresses gets a listener on the device's port whose queue is full, so a
                 connection there is never answered
  POST /listen   {"instance"}            the device's port starts listening
  POST /goodbye  {"instance"}            unregisters the device: zeroconf sends its goodbyes (TTL 0) after
                                         every answer it made before; the listener stays
  POST /republish {"instance"}           publishes it again on a new port -> {"port": n}
  POST /txt      {"instance", "txt": {k: v}}  the device's TXT record changes in place: zeroconf announces it
  POST /received {"instance", "accepts": n}  waits up to 10 s for n connections, then
                                         -> {"accepts": n, "ports": [the port of each one, in order]}
"""
import argparse
import asyncio
import itertools
import os
import socket
import threading
import time

import zeroconf._services.info
from zeroconf import IPVersion, ServiceInfo, Zeroconf
from zeroconf.const import _UNREGISTER_TIME
from zeroconf._utils.name import service_type_name

import peercommon

# The Wahoo service name has 17 characters, two more than RFC 6335 allows: the library checks that strictly when
# it publishes (and leniently when it browses).
zeroconf._services.info.service_type_name = lambda name, strict=True: service_type_name(name, strict=False)

lock = threading.Lock()
devices = {}
hosts = itertools.count(1)
parser = argparse.ArgumentParser()
parser.add_argument("--address", required=True)
args = parser.parse_args()
responder = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)


class Device:
    def __init__(self, body):
        self.service = body["service"]
        self.instance = body["label"] + "." + self.service
        self.txt = body.get("txt", {})
        self.host = body.get("host") or "qavra-test-%d-%d.local." % (os.getpid(), next(hosts))
        self.addresses = body.get("addresses") or [args.address]
        self.blackholes = body.get("blackhole", [])
        self.accepted_ports = []
        self.held = []  # sockets that must stay open
        self.info = None
        self.open_listener(body.get("listen", True))

    def open_listener(self, listen=True):
        for _ in range(20):  # the blackholes need the same port free on their addresses
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((args.address, 0))
            self.port = self.listener.getsockname()[1]
            try:
                for address in self.blackholes:
                    self.blackhole(address)
                break
            except OSError:
                self.listener.close()
        if listen:
            self.listen()

    def blackhole(self, address):
        # A listener with a backlog of 0 takes one connection into its queue; with that one never accepted,
        # the queue stays full and every later connection attempt goes unanswered.
        sink = socket.socket()
        sink.bind((address, self.port))
        sink.listen(0)
        filler = socket.create_connection((address, self.port))
        self.held += [sink, filler]

    def listen(self):
        self.listener.listen(8)
        threading.Thread(target=self.accept_loop, args=(self.listener,), daemon=True).start()

    def accept_loop(self, listener):
        port = listener.getsockname()[1]
        while True:
            conn, _ = listener.accept()
            with lock:
                self.accepted_ports.append(port)
                self.held.append(conn)

    def make_info(self):
        self.info = ServiceInfo(self.service, self.instance, port=self.port, properties=self.txt, server=self.host,
                                addresses=[socket.inet_aton(a) for a in self.addresses])
        return self.info

    def publish(self, again=False):
        # Published again, the device's own records from before, still cached, are no rival for its name.
        responder.register_service(self.make_info(), cooperating_responders=again)


def by_instance(body):
    with lock:
        return devices[body["instance"]]


def add_device(body):
    device = Device(body)
    device.publish()
    with lock:
        devices[device.instance] = device
    return {"instance": device.instance, "port": device.port}


def listen(body):
    by_instance(body).listen()


async def leave(info):
    # zeroconf holds its answers back for up to half a second: one made before the device left would go out after
    # its goodbye and announce it again. So the device stops answering, what is queued goes out, then the goodbyes.
    responder.registry.async_remove(info)
    while responder._out_queue.queue or responder._out_delay_queue.queue:
        await asyncio.sleep(0.01)
    await responder._async_broadcast_service(info, _UNREGISTER_TIME, 0)


def goodbye(body):
    asyncio.run_coroutine_threadsafe(leave(by_instance(body).info), responder.loop).result(timeout=10)


def republish(body):
    device = by_instance(body)
    device.held.append(device.listener)
    device.open_listener()
    device.publish(again=True)
    return {"port": device.port}


def set_txt(body):
    device = by_instance(body)
    device.txt = body["txt"]
    responder.update_service(device.make_info())


def received(body):
    device = by_instance(body)
    deadline = time.monotonic() + 10
    while True:
        with lock:
            ports = list(device.accepted_ports)
        if len(ports) >= body.get("accepts", 0) or time.monotonic() > deadline:
            return {"accepts": len(ports), "ports": ports}
        time.sleep(0.02)


class Control(peercommon.ControlHandler):
    routes = {
        ("POST", "/device"): add_device,
        ("POST", "/listen"): listen,
        ("POST", "/goodbye"): goodbye,
        ("POST", "/republish"): republish,
        ("POST", "/received"): received,
        ("POST", "/txt"): set_txt,
    }


if __name__ == "__main__":
    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    peercommon.run_forever({"control_port": control.server_address[1]})
