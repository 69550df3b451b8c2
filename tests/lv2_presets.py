#!/usr/bin/env python3
"""Prints an LV2 plugin's presets as hosts load them, through lilv (the
library of lv2info, jalv, Carla and Ardour): one line per preset, its label
and the port values it sets, sorted by symbol.

    LV2_PATH=... tests/lv2_presets.py PLUGIN_URI
"""
import ctypes
import sys

lilv = ctypes.CDLL("liblilv-0.so.0")
P = ctypes.c_void_p
for name, result, args in [
    ("lilv_world_new", P, []), ("lilv_world_load_all", None, [P]), ("lilv_world_free", None, [P]),
    ("lilv_world_get_all_plugins", P, [P]), ("lilv_new_uri", P, [P, ctypes.c_char_p]),
    ("lilv_plugins_get_by_uri", P, [P, P]), ("lilv_plugin_get_related", P, [P, P]),
    ("lilv_nodes_begin", P, [P]), ("lilv_nodes_is_end", ctypes.c_bool, [P, P]),
    ("lilv_nodes_get", P, [P, P]), ("lilv_nodes_next", P, [P, P]),
    ("lilv_world_load_resource", ctypes.c_int, [P, P]), ("lilv_state_new_from_world", P, [P, P, P]),
    ("lilv_state_get_label", ctypes.c_char_p, [P]), ("lilv_state_emit_port_values", None, [P, P, P]),
    ("lilv_state_free", None, [P]),
]:
    fn = getattr(lilv, name)
    fn.restype, fn.argtypes = result, args

# LV2_URID_Map: the map every host hands to the state loader.
MapFunction = ctypes.CFUNCTYPE(ctypes.c_uint32, P, ctypes.c_char_p)


class UridMap(ctypes.Structure):
    _fields_ = [("handle", P), ("map", MapFunction)]


uris = {}
urid_map = UridMap(None, MapFunction(lambda handle, uri: uris.setdefault(uri, len(uris) + 1)))
FLOAT = urid_map.map(None, b"http://lv2plug.in/ns/ext/atom#Float")
SetPortValue = ctypes.CFUNCTYPE(None, ctypes.c_char_p, P, P, ctypes.c_uint32, ctypes.c_uint32)

world = lilv.lilv_world_new()
lilv.lilv_world_load_all(world)
plugin = lilv.lilv_plugins_get_by_uri(lilv.lilv_world_get_all_plugins(world),
                                      lilv.lilv_new_uri(world, sys.argv[1].encode()))
if not plugin:
    sys.exit(f"no plugin {sys.argv[1]}")
presets = lilv.lilv_plugin_get_related(plugin, lilv.lilv_new_uri(world, b"http://lv2plug.in/ns/ext/presets#Preset"))
lines = []
i = lilv.lilv_nodes_begin(presets)
while not lilv.lilv_nodes_is_end(presets, i):
    preset = lilv.lilv_nodes_get(presets, i)
    lilv.lilv_world_load_resource(world, preset)
    state = lilv.lilv_state_new_from_world(world, ctypes.byref(urid_map), preset)
    values = []

    def collect(symbol, user, value, size, kind):
        if kind != FLOAT or size != 4:
            values.append(f"{symbol.decode()}=(not a float)")
        else:
            values.append(f"{symbol.decode()}={ctypes.cast(value, ctypes.POINTER(ctypes.c_float))[0]:g}")

    callback = SetPortValue(collect)
    lilv.lilv_state_emit_port_values(state, callback, None)
    lines.append(" ".join([lilv.lilv_state_get_label(state).decode()] + sorted(values)))
    lilv.lilv_state_free(state)
    i = lilv.lilv_nodes_next(presets, i)
print("\n".join(sorted(lines)))
lilv.lilv_world_free(world)
