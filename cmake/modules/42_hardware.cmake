# hardware: the host description and the telemetry sample; the engine's inventory and capabilities
# (zivodov/inventory.cpp, part of the engine bridge library).
vesk_library(NAME hardware
  SOURCES src/hardware/system_info.cpp src/hardware/telemetry.cpp
  DEPS vesk_process vesk_protocol vesk_private_files ${VESK_FMT})
target_sources(vesk_zivodov PRIVATE src/zivodov/inventory.cpp src/zivodov/discovery.cpp)
vesk_test(NAME hardware_test SOURCES tests/hardware/hardware_test.cpp
  DEPS vesk_hardware LABELS sanitize TIMEOUT 120)
vesk_test(NAME zivodov_inventory_test SOURCES tests/zivodov/inventory_test.cpp
  DEPS vesk_zivodov LABELS sanitize TIMEOUT 180)
