#!/usr/bin/python3
"""Python side of the protocol cross-check.

golden       prints one fully filled message per type of the protocol file, some hand-made cases
             and every enumeration value, built with python3-protobuf:
               msg <full name> <hex of the encoding> <hex of the text format>
               enum <full enum name> <value name> <number>
reserialise  reads "<full name> <hex>" lines, parses each (failing on an incomplete message)
             and prints "<full name> <hex of the re-encoding>".
"""
import sys

from google.protobuf import descriptor as d
from google.protobuf import symbol_database, text_format

import activities_pb2
import qavra_protocol_pb2

FILE = qavra_protocol_pb2.DESCRIPTOR
_db = symbol_database.Default()


def message_class(desc):
    return _db.GetSymbol(desc.full_name)


def all_message_types():
    for top in FILE.message_types_by_name.values():
        yield top
        yield from top.nested_types


def scalar(field, n):
    t = field.type
    if t in (d.FieldDescriptor.TYPE_INT32, d.FieldDescriptor.TYPE_SINT32, d.FieldDescriptor.TYPE_SFIXED32):
        return -(7 * n + 1)
    if t in (d.FieldDescriptor.TYPE_INT64, d.FieldDescriptor.TYPE_SINT64, d.FieldDescriptor.TYPE_SFIXED64):
        return -(n * 10 ** 12 + 5)
    if t in (d.FieldDescriptor.TYPE_UINT32, d.FieldDescriptor.TYPE_FIXED32):
        return 2 ** 32 - 1 - n
    if t in (d.FieldDescriptor.TYPE_UINT64, d.FieldDescriptor.TYPE_FIXED64):
        return 2 ** 64 - 1 - n
    if t == d.FieldDescriptor.TYPE_FLOAT:
        return n + 0.75
    if t == d.FieldDescriptor.TYPE_DOUBLE:
        return n + 0.125
    if t == d.FieldDescriptor.TYPE_BOOL:
        return True
    if t == d.FieldDescriptor.TYPE_STRING:
        return "py %s %d" % (field.name, n)
    if t == d.FieldDescriptor.TYPE_BYTES:
        return bytes([0, 255, n % 256])
    if t == d.FieldDescriptor.TYPE_ENUM:
        values = field.enum_type.values
        value = values[n % len(values)]
        if value.number == field.default_value and len(values) > 1:
            value = values[(n + 1) % len(values)]
        return value.number
    raise ValueError(field.full_name)


def fill(msg, depth):
    """Every field set (two elements per repeated field) down to depth, then only required ones."""
    for field in msg.DESCRIPTOR.fields:
        if depth <= 0 and field.label != d.FieldDescriptor.LABEL_REQUIRED:
            continue
        repeated = field.label == d.FieldDescriptor.LABEL_REPEATED
        if field.type in (d.FieldDescriptor.TYPE_MESSAGE, d.FieldDescriptor.TYPE_GROUP):
            if repeated:
                for _ in range(2):
                    fill(getattr(msg, field.name).add(), depth - 1)
            else:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                fill(sub, depth - 1)
        elif repeated:
            getattr(msg, field.name).extend([scalar(field, field.number + k) for k in range(2)])
        else:
            setattr(msg, field.name, scalar(field, field.number))


def hand_made_cases():
    p = qavra_protocol_pb2
    stc = p.ServerToClient(send_time=123456789, world_id=1, auxiliary_controller_ip_protocol=p.UDP,
                           auxiliary_controller_ip_port=4000, number_of_players_in_world=42,
                           expunge_reason=p.ROADS_CLOSED, ack_subscribed_segment_id=[-1, 7])
    stc.world_attribute.add(world_id=1, type=23, timestamp=7, value=b"\xff\x00")
    stc.player_state.add(player_id=5, current_sport=activities_pb2.RUNNING, player_vfx=[1, 300])
    stc.event_subgroup_placements.focused_player_rank = 3
    stc.event_subgroup_placements.top_players.add(player_id=9, rank=1)
    yield stc

    cts = p.ClientToServer(world_id=-1, player_id=77, send_time=0, subscribe_to_segment_id=[-5, 5])
    yield cts

    frame = p.PhoneToGame(player_id=77, gyro_timestamp=12.5)
    frame.commands.add(sequence_number=1, command_type=p.DONE_RIDING)
    command = frame.commands.add(sequence_number=2, command_type=p.BLEPERIPHERAL_RESPONSE)
    section = command.ble_advertisement.data_sections.add(type=p.BLEAdvertisementDataSection.MANUFACTURER_DATA,
                                                          data=b"")
    command.ble_advertisement.type = p.BLEAdvertisement.SCAN_RESPONSE
    assert section.HasField("data")
    yield frame

    to_phone = p.GameToPhone(sequence_number=0, player_id=77, world_id=1, use_metric=False)
    to_phone.game_to_phone_command.add(sequence_number=1, command_type=p.GAME_TO_PHONE_SEND_VIDEO,
                                       uploaded_video_chunk_size=0, uploaded_image=b"\x01\x02")
    to_phone.rider_list_entry.add(player_id=9, jersey_types=[p.GREEN_JERSEY, p.REVERSE_ORANGE_JERSEY])
    http = to_phone.game_to_phone_command.add(sequence_number=2).sniffed_data.http_request
    http.request_headers.extend(["Accept: application/x-protobuf-lite", "X-Id: 1"])
    http.error_code = 0
    yield to_phone

    goals = p.Goals()
    goals.goal.add(profile_id=7, sport=activities_pb2.ROWING, name="Monthly", type=p.GOAL_TYPE_TIME,
                   periodicity=p.GOAL_PERIODICITY_MONTHLY, id=0)
    yield goals

    yield p.CampaignProtobuf(total_Climb=1200, sport=2)
    yield p.XpUpdated(sport=activities_pb2.CYCLING, updated_xp_by=-250)
    yield p.HErrorMessageProtobuf(message="")


def golden():
    out = []
    for desc in all_message_types():
        msg = message_class(desc)()
        fill(msg, 3)
        out.append(msg)
    out.extend(hand_made_cases())
    for msg in out:
        assert msg.IsInitialized(), msg.DESCRIPTOR.full_name
        text = text_format.MessageToString(msg).encode()
        print("msg", msg.DESCRIPTOR.full_name, msg.SerializeToString().hex(), text.hex() or "-")
    enums = list(FILE.enum_types_by_name.values())
    for desc in all_message_types():
        enums.extend(desc.enum_types)
    for enum in enums:
        for value in enum.values:
            print("enum", enum.full_name, value.name, value.number)


def reserialise():
    for line in sys.stdin:
        if not line.strip():
            continue
        name, payload = line.split()
        msg = _db.GetSymbol(name)()
        msg.ParseFromString(bytes.fromhex(payload))
        if not msg.IsInitialized():
            raise SystemExit("incomplete " + name)
        print(name, msg.SerializeToString().hex())


if __name__ == "__main__":
    {"golden": golden, "reserialise": reserialise}[sys.argv[1]]()
