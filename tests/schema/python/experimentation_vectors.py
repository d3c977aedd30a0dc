"""Prints "<type> <name> <hex>" lines of feature-flag messages built with the Python runtime."""
import os
import sys

sys.path.insert(0, os.environ.get('QAVRA_PYTHON_PROTO_DIR', ''))
import qavra_experimentation_protocol_pb2 as pb  # noqa: E402


def emit(name, msg):
    print(type(msg).__name__, name, msg.SerializeToString(deterministic=True).hex())


launcher = pb.FeatureRequest(userId=str(2**32 + 5))
launcher.params.add(featureKey='qavra_launcher_osx_rollout')
launcher.userAttributes['QAVRA_LAUNCHER_OSX_OS_NAME'] = 'Debian GNU/Linux 12'
launcher.userAttributes['QAVRA_LAUNCHER_OSX_PROCESSOR_NAME'] = 'Some CPU @ 3.00GHz'
launcher.userAttributes['QAVRA_LAUNCHER_OSX_MODEL_ID'] = 'na\u00efve'
launcher.userAttributes['QAVRA_LAUNCHER_OSX_GPU'] = 'NVIDIA, Intel'
launcher.userAttributes['QAVRA_LAUNCHER_OSX_ARCH'] = 'x86_64'
emit('launcher', launcher)
emit('empty', pb.FeatureRequest())

config = pb.FeatureResponse()
p = config.params.add(featureKey='qavra_launcher_osx_config', enabled=True)
p.variables.fields['exe_name'].string_value = 'Game.exe'
p.variables.fields['silicon'].bool_value = True
p.variables.fields['ver_cur'].int_value = -3
p.variables.fields['share'].double_value = 0.25
p.variables.fields['nothing'].null_value = pb.NULL_VALUE
p.variables.fields['zero'].int_value = 0
config.params.add(featureKey='qavra_launcher_osx_rollout')
emit('config', config)
emit('empty', pb.FeatureResponse())
