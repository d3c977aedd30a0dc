#!/usr/bin/python3
"""Builds the schema golden examples with python3-protobuf, an implementation independent of the C++ one.

Prints one line per example: "<name> <message full name> <hex of the serialised bytes>". The C++ side parses
each example, serialises it again and compares byte for byte; for the named vectors it also compares the
bytes with the hand-written expectations.
"""
import sys

import GamePacket_pb2
import activities_pb2
import automation_pb2
import payment_pb2
import profiles_pb2
from google.protobuf import descriptor as _d

MODULES = [activities_pb2, payment_pb2, profiles_pb2, GamePacket_pb2, automation_pb2]
examples = []


def emit(name, msg):
    examples.append((name, msg.DESCRIPTOR.full_name, msg.SerializeToString().hex()))


def scalar(field, n):
    t = field.type
    if t in (_d.FieldDescriptor.TYPE_INT32, _d.FieldDescriptor.TYPE_SINT32, _d.FieldDescriptor.TYPE_SFIXED32):
        return -1000 * n - 7
    if t in (_d.FieldDescriptor.TYPE_INT64, _d.FieldDescriptor.TYPE_SINT64, _d.FieldDescriptor.TYPE_SFIXED64):
        return -(1 << 40) * n - 3
    if t in (_d.FieldDescriptor.TYPE_UINT32, _d.FieldDescriptor.TYPE_FIXED32):
        return 0x80000000 + n
    if t in (_d.FieldDescriptor.TYPE_UINT64, _d.FieldDescriptor.TYPE_FIXED64):
        return (1 << 63) + n
    if t in (_d.FieldDescriptor.TYPE_FLOAT, _d.FieldDescriptor.TYPE_DOUBLE):
        return n + 0.25
    if t == _d.FieldDescriptor.TYPE_BOOL:
        return n % 2 == 0
    if t == _d.FieldDescriptor.TYPE_STRING:
        return 'v%d-\u00e9' % n
    if t == _d.FieldDescriptor.TYPE_BYTES:
        return bytes([0, n % 256, 0xff])
    if t == _d.FieldDescriptor.TYPE_ENUM:
        values = field.enum_type.values
        return values[(n + 1) % len(values)].number
    raise ValueError(field.full_name)


def fill(msg, depth):
    """Sets every field (two elements for lists, one map entry) with values derived from the field number."""
    for field in msg.DESCRIPTOR.fields:
        n = field.number
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            fill(getattr(msg, field.name)['k%d' % n], depth + 1)
        elif field.message_type is not None:
            if depth >= 3:
                continue
            if field.label == field.LABEL_REPEATED:
                for _ in range(2):
                    fill(getattr(msg, field.name).add(), depth + 1)
            else:
                fill(getattr(msg, field.name), depth + 1)
        elif field.label == field.LABEL_REPEATED:
            getattr(msg, field.name).extend([scalar(field, n), scalar(field, n + 1)])
        else:
            setattr(msg, field.name, scalar(field, n))


def all_messages():
    def walk(desc):
        yield desc
        for nested in desc.nested_types:
            if not nested.GetOptions().map_entry:
                yield from walk(nested)
    for module in MODULES:
        for desc in module.DESCRIPTOR.message_types_by_name.values():
            yield from walk(desc)


def message_class(desc):
    parts = desc.full_name.split('.')[2:]
    module = next(m for m in MODULES if m.DESCRIPTOR.name == desc.file.name)
    cls = getattr(module, parts[0])
    for p in parts[1:]:
        cls = getattr(cls, p)
    return cls


for desc in all_messages():
    msg = message_class(desc)()
    fill(msg, 0)
    emit('full:' + desc.full_name, msg)

# Named vectors.
a = automation_pb2.AutomationRequest(sequence=7)
a.press_button.target = 'OK'
emit('request_sequence_press_button', a)
for kind in ('activate_action_keys', 'noesis_hit_test', 'list_automation_objects', 'list_automation_commands'):
    a = automation_pb2.AutomationRequest()
    getattr(a, kind).SetInParent()
    emit('request_' + kind, a)
p = automation_pb2.AutomationRequest.PressNoesisControlPointer(hover=True)
emit('pointer_hover_true', p)
p = automation_pb2.AutomationRequest.PressNoesisControlPointer(center_x=0.5)
emit('pointer_center_x_half', p)
emit('tree_targets_5_300', automation_pb2.AutomationRequest.LoadNoesisTree(target=[5, 300]))
emit('response_sequence_timeout', automation_pb2.AutomationResponse(sequence=7, timeout=True))
emit('log_line_type_minus_one', automation_pb2.AutomationResponse.LogLine(type=-1))

emit('profile_male_false', profiles_pb2.PlayerProfile(male=False))
emit('profile_bitmask_65', profiles_pb2.PlayerProfile(preferences_bitmask=65))
p = profiles_pb2.PlayerProfile()
p.subscription.SetInParent()
emit('profile_empty_subscription', p)
emit('subscription_braintree', payment_pb2.Subscription(gateway=payment_pb2.Subscription.BRAINTREE))
emit('entitlement_blocked_pc_ios',
     profiles_pb2.ProfileEntitlement(blocked_platforms=[profiles_pb2.PLATFORM_PC, profiles_pb2.PLATFORM_IOS]))
n = profiles_pb2.Notification(notification_id=7, read=True)
n.recipient.player_id = 42
emit('notification_read_status', n)
emit('follow_request', profiles_pb2.SocialNetworkStatus(favorite=False,
                                                        status=profiles_pb2.PROFILE_FOLLOW_STATUS_IS_FOLLOWING))
emit('activity_utc_offset_default', activities_pb2.Activity(utc_offset_minutes=-360))
emit('activity_power_zones', activities_pb2.Activity(seconds_in_power_zone=[1, 300]))
emit('kudos_ids', GamePacket_pb2.KudosBombResponse(playerId=[5, -1]))
g = GamePacket_pb2.GamePacket()
g.mappingData.SetInParent()
emit('packet_empty_mapping_data', g)
emit('sample_types', GamePacket_pb2.SportsDataResponse(availableSampleTypes=[1, 3], selectedSampleTypes=[2],
                                                        activeSampleTypes=[1]))

for name, full_name, data in examples:
    print(name, full_name, data)
sys.stdout.flush()
