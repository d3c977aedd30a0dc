# What tree_floors_refusals plants in a copy of the tree, and what the floors check must answer each with.
# plant(<file> <line appended> <refusal, a regular expression>)
plant(launcher/experimentation/QavraLauncherExperimentationClient.h [[#include "experimentation/OSXClient.h"]]
      [[rooms of launcher/experimentation/ include each other round a loop: OSXClient, QavraLauncherExperimentationClient]])
plant(common/log/Log.cpp [[#include "Log.h"]]
      [[common/log/Log.cpp includes "Log.h" by where it stands, not by its folder: "log/Log.h"]])
plant(common/log/Log.cpp [[#include "app/AppDelegate.h"]]
      [[common/ \(floor 1 of the top\) reaches launcher/ \(floor 3\)]])
