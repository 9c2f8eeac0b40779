// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The module's face towards the sensor service: the exported record HMI, the
// list of the five published sensors and the open operation.
#include "brelt_version.h"
#include "hardware/sensors.h"
#include "nusensors.h"
#include "sensor_handles.h"

namespace {

// The version and commit the module was built from, for strings(1); it
// stays out of the dynamic table, which holds only what the service needs.
[[gnu::used]] const char kIdentification[] = BRELT_IDENT;

const char kVendor[] = "Keldan Vintrel";

// The order here is the order the service sees.
const sensor_t sSensorList[] = {
    {"HXA310 3-axis Accelerometer", kVendor, 1, ACCELEROMETER_HANDLE, SENSOR_TYPE_ACCELEROMETER,
     39.22f, 39.22f / 1024.0f, 0.03f, 0, {}},
    {"HXM920 3-axis Magnetic field sensor", kVendor, 1, MAGNETIC_FIELD_HANDLE, SENSOR_TYPE_MAGNETIC_FIELD,
     800.0f, 0.3f, 0.5f, 0, {}},
    {"HXM920 Orientation sensor", kVendor, 1, ORIENTATION_HANDLE, SENSOR_TYPE_ORIENTATION,
     360.0f, 3.0f, 0.53f, 0, {}},
    {"GP2A Proximity", "Sharp", 1, PROXIMITY_HANDLE, SENSOR_TYPE_PROXIMITY,
     9.0f, 1.0f, 20.0f, 0, {}},
    {"Rotation Vector", kVendor, 1, ROTATION_VECTOR_HANDLE, SENSOR_TYPE_ROTATION_VECTOR,
     1.0f, 1.0f, 20.0f, 0, {}},
};

int open_sensors(const hw_module_t* module, const char*, hw_device_t** device)
{
    return init_nusensors(module, device);
}

int sensors__get_sensors_list(sensors_module_t*, const sensor_t** list)
{
    *list = sSensorList;
    return int(sizeof(sSensorList) / sizeof(sSensorList[0]));
}

hw_module_methods_t sensors_module_methods = {open_sensors};

}  // namespace

// Found by the service under this very name; every field not set is zero.
extern "C" {
sensors_module_t HAL_MODULE_INFO_SYM = {
    {
        HARDWARE_MODULE_TAG,
        1,
        0,
        SENSORS_HARDWARE_MODULE_ID,
        "Keldan sensor module",
        kVendor,
        &sensors_module_methods,
        nullptr,
        {},
    },
    sensors__get_sensors_list,
};
}
