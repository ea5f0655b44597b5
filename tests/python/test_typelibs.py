# SPDX-License-Identifier: MIT
"""The library and the local event service through GObject introspection.

Run by ctest with GI_TYPELIB_PATH and LD_LIBRARY_PATH pointing at the build.
Everything happens on the process's default local event service, whose
completions come from this thread's default main context.
"""
import ctypes
import os
import unittest
import weakref

import gi

gi.require_version("GLib", "2.0")
gi.require_version("ConfigurationEvent", "1.0")
gi.require_version("LocalEventService", "1.0")
from gi.repository import ConfigurationEvent, GLib, LocalEventService  # noqa: E402

SOURCE = ("network", "eth0", "ipv4")


def run_until(condition, seconds=30):
    """Iterates the default main context until condition() holds or time runs out."""
    context = GLib.MainContext.default()
    expired = []
    timer = GLib.timeout_add_seconds(seconds, lambda: expired.append(True))
    while not condition() and not expired:
        context.iteration(True)
    if not expired:
        GLib.source_remove(timer)
    return condition()


def settle():
    """Runs every completion the service still owes."""
    context = GLib.MainContext.default()
    return run_until(lambda: not context.pending())


def items_of(notification):
    """The notification's keys and values, as bytes.

    PyGObject (3.42) cannot read a record field that is a C array of records
    held by value, such as LocalEventNotification.items, so this reads it with
    ctypes at the offsets and sizes the typelib gives. A PyGObject record
    hashes to the address of its C struct.
    """
    def offsets(record):
        return {field.get_name(): field.get_offset() for field in record.__info__.get_fields()}

    items = ctypes.c_void_p.from_address(hash(notification) + offsets(LocalEventService.Notification)["items"]).value
    item = offsets(LocalEventService.Item)
    size = LocalEventService.Item.__info__.get_size()
    result = {}
    for index in range(notification.n_items):
        address = items + index * size
        key = ctypes.c_char_p.from_address(address + item["key"]).value
        result[key] = ctypes.c_char_p.from_address(address + item["value"]).value
    return result


class Receiver:
    """Subscribes to the default service and keeps what each event carried."""

    def __init__(self):
        self.events = []
        self.service = LocalEventService.Service.get_default()
        self.subscription = self.service.subscribe(self.receive)

    def receive(self, notification, *user_data):
        self.events.append((notification.declaration_id, items_of(notification)))

    def close(self):
        self.service.unsubscribe(self.subscription)


class HandleTest(unittest.TestCase):
    def setUp(self):
        self.receiver = Receiver()
        self.handle = ConfigurationEvent.new(None, None)

    def tearDown(self):
        self.handle.free()
        # The handle withdraws its sources and frees its producer through
        # completions on this context; the memory checkers see what remains.
        self.assertTrue(settle())
        self.receiver.close()

    def test_change_string_is_written_sent_and_parsed_back_byte_for_byte(self):
        pairs = [
            ("mode", "on", b'"mode=on"'),
            ("path", "C:\\temp\\", b'"path=C:\\\\temp\\\\"'),
            ("label", 'say "hi"\n', b'"label=say \\"hi\\"\\n"'),
            ("a=b", "x=y", b'"a\\075b=x=y"'),
            (b"byte", b"\xff\x01\t", b'"byte=\\377\\001\\t"'),
            ("empty", "", b'"empty="'),
        ]
        self.handle.declare(*SOURCE)
        self.handle.initialize_change_string()
        for key, value, _ in pairs:
            self.handle.append_escaped_pair_to_change_string(key, value)
        self.handle.send(*SOURCE, "eth0", ConfigurationEvent.Type.CHANGED_ENTRIES)
        self.assertTrue(run_until(lambda: self.receiver.events))

        values = self.receiver.events[0][1]
        changes = b" ".join(written for _, _, written in pairs)
        self.assertEqual(values[b"configuration_changes"], changes)
        self.assertEqual(values[b"configuration_data"], b"eth0 " + changes)
        self.assertEqual(values[b"type"], b"changed_entries")
        self.assertEqual((values[b"service"], values[b"object"], values[b"interface"]),
                         tuple(name.encode() for name in SOURCE))

        table = ConfigurationEvent.get_hashtable_from_change_string(changes.decode("ascii"))
        as_bytes = {os.fsencode(key): os.fsencode(value) for key, value in table.items()}
        self.assertEqual(as_bytes, {os.fsencode(key): os.fsencode(value) for key, value, _ in pairs})

    def test_events_keep_send_order_and_type(self):
        self.handle.declare(*SOURCE)
        for index, kind in enumerate(ConfigurationEvent.Type.__enum_values__.values()):
            self.handle.append_escaped_pair_to_change_string("n", str(index))
            self.handle.send(*SOURCE, "id%d" % index, kind)
        self.assertTrue(run_until(lambda: len(self.receiver.events) == 4))
        self.assertEqual([values[b"type"] for _, values in self.receiver.events],
                         [b"added_entries", b"changed_entries", b"inactivated_entries",
                          b"invalidated_entries"])
        self.assertEqual([values[b"configuration_data"] for _, values in self.receiver.events],
                         [b'id%d "n=%d"' % (index, index) for index in range(4)])

    def test_errors_carry_the_library_domain_and_codes(self):
        Error = ConfigurationEvent.Error
        self.handle.declare(*SOURCE)
        self.assertEqual(self.handle.declaration_exists(*SOURCE), (True, True))
        cases = [
            (lambda: self.handle.declare(*SOURCE), Error.ALREADY_DECLARED,
             "network is already declared"),
            (lambda: self.handle.send("other", "eth0", "ipv4", "id", 1), Error.NOT_FOUND,
             "Could not find declaration"),
            (lambda: self.handle.undeclare("other", "eth0", "ipv4"), Error.NOT_FOUND,
             "Could not find declaration"),
        ]
        for call, code, message in cases:
            with self.subTest(code=code), self.assertRaises(GLib.Error) as raised:
                call()
            self.assertEqual(raised.exception.domain, "ConfigurationEventError")
            self.assertTrue(raised.exception.matches(ConfigurationEvent.error_quark(), code))
            self.assertEqual(raised.exception.message, message)
        self.handle.undeclare(*SOURCE)
        self.assertEqual(self.handle.declaration_exists(*SOURCE), (True, False))

    def test_failed_sends_reach_a_python_handler_until_it_is_removed(self):
        reports = []

        class Handler:
            def __call__(self, handle, service, object_, interface, id_, error, *user_data):
                reports.append((service, object_, interface, id_, error.domain, error.code) + user_data)

        handler = Handler()
        alive = weakref.ref(handler)
        self.handle.set_send_failed_handler(handler, "data")
        del handler
        # Queued until the declaration is confirmed, then dropped by the undeclare.
        self.handle.declare(*SOURCE)
        self.handle.send(*SOURCE, "queued", ConfigurationEvent.Type.CHANGED_ENTRIES)
        self.handle.undeclare(*SOURCE)
        self.assertEqual(reports, [SOURCE + ("queued", "ConfigurationEventError",
                                             ConfigurationEvent.Error.NOT_FOUND, "data")])
        self.assertIsNotNone(alive())
        self.handle.set_send_failed_handler(None)
        self.assertIsNone(alive(), "removing the handler lets go of it")

    def test_parsing_is_forgiving(self):
        table = ConfigurationEvent.get_hashtable_from_change_string(
            'junk "k=1" "" "noequals" "=v" "k=2" "tail=\\"x\\\\" "open=never closed')
        self.assertEqual(table, {"k": "2", "tail": '"x\\'})
        self.assertEqual(ConfigurationEvent.get_hashtable_from_change_string(None), {})


class ProducerTest(unittest.TestCase):
    """The local event service's own producer, with its one-shot callbacks."""

    def test_producer_declares_sends_and_is_freed(self):
        calls = []
        receiver = Receiver()
        producer = LocalEventService.AsyncProducer.new(
            None, lambda producer, *data: calls.append(("ready",) + data), None, "ready data")
        declaration = LocalEventService.EventDeclaration.new(LocalEventService.EVENT_DECLARATION_LAYOUT_V1)
        string = LocalEventService.EventValueType.STRING
        self.assertTrue(declaration.add_key_value("topic0", "Device", string))
        self.assertTrue(declaration.add_key("value", string))
        self.assertFalse(declaration.add_key("value", string))
        declaration_id = producer.declare(
            declaration, None, lambda producer, data, id: calls.append(("declared", id)), None, None)
        declaration.free()
        self.assertNotEqual(declaration_id, 0)
        self.assertTrue(run_until(lambda: ("declared", declaration_id) in calls))

        event = producer.prepare_event(declaration_id)
        self.assertTrue(event.set_value("value", "42"))
        self.assertFalse(event.set_value("topic0", "fixed keys are not set"))
        producer.send_event(event, lambda producer, id, data, error: calls.append(("sent", id, error)), None)
        event.free()
        producer.undeclare(declaration_id, lambda producer, data, error: calls.append(("undeclared", error)), None)
        producer.undeclare(declaration_id, lambda producer, data, error: calls.append(("again", error.code)), None)
        producer.free(lambda producer, data: calls.append(("freed",)), None)
        self.assertTrue(run_until(lambda: ("freed",) in calls))
        receiver.close()

        self.assertEqual(calls, [
            ("ready", "ready data"), ("declared", declaration_id), ("sent", declaration_id, None),
            ("undeclared", None), ("again", LocalEventService.ServiceError.UNKNOWN_DECLARATION),
            ("freed",)])
        self.assertEqual(receiver.events, [(declaration_id, {b"topic0": b"Device", b"value": b"42"})])


if __name__ == "__main__":
    unittest.main()
