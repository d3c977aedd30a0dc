/*
 * Defines the value-to-name maps of the device type and status enums.
 */
#include "QavraNetwork/LocalDeviceRecords.h"

namespace qavra_network {

QAVRA_DEFINE_ENUM_NAME_MAP(LanExerciseDeviceType)
QAVRA_DEFINE_ENUM_NAME_MAP(LanExerciseDeviceStatus)

}  // namespace qavra_network
