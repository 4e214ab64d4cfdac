# For the device's device.mk (or a product makefile it inherits): libquarnel.so, which lands in
# /vendor/lib64, and the example caller with its init script. The device provides
# /vendor/bin/ks itself: add its module here too.
PRODUCT_PACKAGES += \
    libquarnel \
    mdm_boot
