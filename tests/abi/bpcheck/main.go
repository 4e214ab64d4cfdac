// bpcheck reads an Android.bp with Soong's own module types, as the platform build does, and
// prints what the device build of one module compiles: its sources and include directories.
//
//	bpcheck ANDROID_BP MODULE
//
// The file is parsed and its modules are created by Soong's cc factories, then taken through
// Soong's mutators and build actions for an arm64 device. A property Soong does not know, a
// value of the wrong type, an unknown module type or a property given twice fails here with
// Soong's own message and the file:line, exit status 1. On success each line of the output is
//
//	srcs PATH                   a source compiled into the arm64 vendor variant
//	local_include_dirs PATH     the module's private include directories
//	export_include_dirs PATH    the include directories it gives to its users
//
// with paths relative to the directory of ANDROID_BP.
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"sort"
	"strings"

	"android/soong/android"
	"android/soong/cc"
)

// What a device tree provides to vendor modules and the test build of Soong leaves out.
const platformLibraries = `
cc_library {
    name: "liblog",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libcutils",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libz",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
`

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: bpcheck ANDROID_BP MODULE")
		os.Exit(2)
	}
	bpPath, module := os.Args[1], os.Args[2]
	bp, err := ioutil.ReadFile(bpPath)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpcheck:", err)
		os.Exit(2)
	}
	buildDir, err := ioutil.TempDir("", "bpcheck")
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpcheck:", err)
		os.Exit(2)
	}
	defer os.RemoveAll(buildDir)

	// The project's file stands alone under its own name, so Soong's messages point into it;
	// the platform's modules come from a second file.
	name := filepath.Base(bpPath)
	fs := map[string][]byte{
		name:                  bp,
		"platform/Android.bp": []byte(platformLibraries + cc.GatherRequiredDepsForTest(android.Android)),
	}
	config := android.TestArchConfig(buildDir, nil, "", fs)
	// A device with a vendor image, as the phone has: vendor modules build for it.
	config.TestProductVariables.DeviceVndkVersion = stringPtr("current")
	config.TestProductVariables.Platform_vndk_version = stringPtr("VER")
	ctx := cc.CreateTestContext()
	ctx.Register(config)

	_, errs := ctx.ParseFileList(".", []string{name, "platform/Android.bp"})
	if len(errs) == 0 {
		_, errs = ctx.ResolveDependencies(config)
	}
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	if len(errs) > 0 {
		// Soong names the file as it was given to it; name it as the caller did.
		for _, e := range errs {
			msg := e.Error()
			if strings.HasPrefix(msg, name+":") {
				msg = bpPath + msg[len(name):]
			}
			fmt.Fprintln(os.Stderr, msg)
		}
		os.Exit(1)
	}

	variant := ""
	for _, v := range ctx.ModuleVariantsForTests(module) {
		if strings.HasPrefix(v, "android_vendor.") && strings.Contains(v, "_arm64_") &&
			strings.HasSuffix(v, "_shared") {
			variant = v
		}
	}
	if variant == "" {
		fmt.Fprintf(os.Stderr, "%s: no arm64 vendor shared library named %q; variants: %v\n",
			bpPath, module, ctx.ModuleVariantsForTests(module))
		os.Exit(1)
	}
	m := ctx.ModuleForTests(module, variant)

	// The sources are those of Soong's compile rules for the variant; the directories are its
	// properties after the arch and image mutators merged the variant's own.
	var lines []string
	for _, p := range m.Module().BuildParamsForTests() {
		if p.Rule != nil && p.Rule.String() == "android/soong/cc.cc" {
			lines = append(lines, "srcs "+p.Input.String())
		}
	}
	for _, prop := range m.Module().GetProperties() {
		switch p := prop.(type) {
		case *cc.BaseCompilerProperties:
			for _, dir := range p.Local_include_dirs {
				lines = append(lines, "local_include_dirs "+dir)
			}
		case *cc.FlagExporterProperties:
			for _, dir := range p.Export_include_dirs {
				lines = append(lines, "export_include_dirs "+dir)
			}
		}
	}
	sort.Strings(lines)
	fmt.Println(strings.Join(lines, "\n"))
}

func stringPtr(s string) *string { return &s }
