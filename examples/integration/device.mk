# For the device's device.mk (or a product makefile it inherits): libquarnel.so, which lands in
# /vendor/lib64, and the example caller with its init script. The device provides
# /vendor/bin/ks itself: add its module here too.
PRODUCT_PACKAGES += \
    libquarnel \
    mdm_boot

# The FSG archives: every *.img.gz of the board's fsg folder, into /vendor/fsg. Name them as the
# library tries them (docs/integration.md, section 2); quarnel-sim matrix shows which archive
# each SKU of the board gets.
PRODUCT_COPY_FILES += \
    $(call find-copy-subdir-files,*.img.gz,$(LOCAL_PATH)/fsg,$(TARGET_COPY_OUT_VENDOR)/fsg)

# The keys that name the board's archive and do not come from the bootloader, into
# /vendor/build.prop (init sets them as vendor_init, which sepolicy/vendor_init.te lets set
# them). Replace the values with the board's.
PRODUCT_PROPERTY_OVERRIDES += \
    ro.vendor.hw.device=lorimet \
    ro.vendor.hw.radio=0x1A \
    persist.vendor.radio.multisim.config=dsds
