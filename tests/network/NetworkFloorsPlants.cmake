# What network_floors_refusals plants in a copy of network/src, and what the floors check must answer each with.
# plant(<file> <line appended> <refusal, a regular expression>)
# The two loops the library once had, planted back: one through a source file, one between two classes.
plant(encryption/TagParameter.h [[#include "encryption/Codec.h"]]
      [[rooms of encryption/ include each other round a loop: Codec, TagParameter]])
plant(vop/VopClientConnection.cpp [[#include "vop/VopServer.h"]]
      [[rooms of vop/ include each other round a loop: VopClientConnection, VopServer]])
# A loop of three rooms, each reaching the next by its header.
plant(lan/LanExerciseDevice.h [[#include "lan/LanAnswerApplier.h"]]
      [[rooms of lan/ include each other round a loop: LanAnswerApplier, LanDeviceTable, LanExerciseDevice]])
# Includes found beside the including file: by its bare name, and by a path up and down again.
plant(lan/Mdns.cpp [[#include "LanText.h"]]
      [[lan/Mdns.cpp includes "LanText.h" by where it stands, not by its folder: "lan/LanText.h"]])
plant(lan/Mdns.cpp [[#include "../util/Logger.h"]]
      [[lan/Mdns.cpp includes "../util/Logger.h" by where it stands, not by its folder: "util/Logger.h"]])
# A floor reached from below, and one of the same floor.
plant(util/Logger.cpp [[#include "facade/RequestGuards.h"]] [[util/ \(floor 1 of the top\) reaches facade/ \(floor 8\)]])
plant(lan/Mdns.cpp [[#include "rest/JsonReply.h"]] [[lan/ \(floor 5 of the top\) reaches rest/ \(floor 5\)]])
