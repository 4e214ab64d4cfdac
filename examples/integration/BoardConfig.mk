# For the device's BoardConfig.mk: the caller's and the transfer tool's SELinux policy. The path
# is where this folder sits in the device tree.
BOARD_VENDOR_SEPOLICY_DIRS += vendor/quarnel/examples/integration/sepolicy
