// Device extensions and entry points. create_device asks select_device_features which extension groups to
// enable (one required group, optional ray-tracing, external-memory and video groups, each enabled whole or
// not at all) and, once the logical device exists, load_device_entry_points fills the device's tables.
// An optional group whose entry points cannot be had loses its feature bit and gets fallbacks that do nothing,
// zero their outputs and report success, so code on a device without the feature runs without tests at each
// call. On this platform the external-memory group exports memory as file descriptors.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor::vk_backend {

struct ExtensionGroup {
  const char* const* names;
  uint32_t count;
};
// The groups, in the order they are tested and appended.
extern const ExtensionGroup kRequiredExtensions;
extern const ExtensionGroup kRayTracingExtensions;
extern const ExtensionGroup kExternalMemoryExtensions;
extern const ExtensionGroup kBindingReportExtensions;
extern const ExtensionGroup kVideoExtensions;

// True when every name of the group is among the supported extensions (byte-wise equal names); then the
// group's names are appended to the list in group order. Nothing is appended otherwise.
bool add_extension_group(const VkExtensionProperties* supported, uint32_t supportedCount,
                         const ExtensionGroup& group, Vector<const char*>& list);

// The choice made from a list of supported extensions: false (features 0, list untouched) when the required
// group is missing. A capture tool keeps ExternalMemory off; the debug flag sets DebugUtils.
bool select_device_features_from(const VkExtensionProperties* supported, uint32_t supportedCount,
                                 bool captureToolPresent, bool debug, uint32_t* features,
                                 Vector<const char*>& list, bool* bindingReport);
// The same for a physical device (its extensions enumerated into scratch memory; the capture-tool probe and
// the debug flag read here).
bool select_device_features(VkPhysicalDevice physicalDevice, uint32_t* features, Vector<const char*>& list,
                            bool* bindingReport);

// Fills the device's tables in order: dynamic state 3, ray tracing, memory export, debug utilities (with the
// messenger), video. Each loader may clear its feature bit. False when a core entry point the backend needs
// (synchronization 2 barriers) is missing.
bool load_device_entry_points(GraphicsDevice* device, bool bindingReport);

// Logs "Messenger: %s" under "VulkanDebugLayer" at the level of the severity (info, warning, error; anything
// else verbose), with the message's id name in front ("[ id ] text") when the text does not name it, tells the
// debug hook, and never aborts the call.
VkBool32 VKAPI_CALL vulkan_debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                    void* userData);

// The messenger set-up: severities verbose to error, types general, validation and performance (plus device
// address binding when that report is enabled), callback vulkan_debug_messenger_callback.
VkDebugUtilsMessengerCreateInfoEXT make_messenger_create_info(bool bindingReport);

// The fallback tables, installed when a group's entry points are missing (exposed for tests).
void install_ray_tracing_fallbacks(GraphicsDevice* device);
void install_memory_export_fallback(GraphicsDevice* device);
void install_debug_utils_fallbacks(GraphicsDevice* device);
void install_video_fallbacks(GraphicsDevice* device);

}  // namespace qor::vk_backend
