# Sourced by the test and benchmark scripts. use_software_vulkan_driver [force]: gives the Vulkan loader only
# Mesa's software driver, so other installed drivers (without their hardware) are neither probed nor able to
# leak into a sanitizer run, and keeps Mesa's device-selection layer, which has nothing to choose between, off.
# Without "force" a driver the caller chose already (VK_DRIVER_FILES) is kept.
use_software_vulkan_driver() {
  if [ "${1:-}" != force ] && [ -n "${VK_DRIVER_FILES:-}" ]; then
    return 0
  fi
  local icd
  icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1 || true)
  if [ -n "$icd" ]; then
    export VK_DRIVER_FILES=$icd VK_ICD_FILENAMES=$icd NODEVICE_SELECT=1
  fi
}
