// bpread reads the device tree's Android.bp files with Soong's own module types, as the
// platform build does, and prints what the device build makes of one vendor binary.
//
//	bpread MODULE [NAME=]ANDROID_BP...
//
// The files are parsed together, each under its NAME in the tree (a path relative to its top;
// the file's own path when not given), so that one may name another's modules and Soong's
// messages name the file as in the tree. Their modules are created by Soong's cc factories and
// taken through Soong's mutators and build actions for an arm64 device with a vendor image. An
// unknown property or module type, a value of the wrong type, an undefined library or one the
// binary's variant cannot link (a system binary naming a vendor library) fails with Soong's own
// message, exit status 1. On success each line of the output is
//
//	variant NAME               the arm64 vendor variant of MODULE
//	srcs PATH                  a source compiled into it
//	shared_libs NAME VARIANT   a shared library it links, and the variant linked
//	init_rc PATH               an init script installed with it
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"reflect"
	"sort"
	"strings"

	"github.com/google/blueprint"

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

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

// initRc finds the Init_rc property among the module's property structs, whichever holds it.
func initRc(m android.Module) []string {
	for _, prop := range m.GetProperties() {
		v := reflect.ValueOf(prop)
		if v.Kind() != reflect.Ptr || v.Elem().Kind() != reflect.Struct {
			continue
		}
		if f := v.Elem().FieldByName("Init_rc"); f.IsValid() && f.Kind() == reflect.Slice {
			var paths []string
			for i := 0; i < f.Len(); i++ {
				paths = append(paths, f.Index(i).String())
			}
			return paths
		}
	}
	return nil
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: bpread MODULE [NAME=]ANDROID_BP...")
		os.Exit(2)
	}
	module, bpPaths := os.Args[1], os.Args[2:]
	fs := map[string][]byte{
		"platform/Android.bp": []byte(platformLibraries + cc.GatherRequiredDepsForTest(android.Android)),
	}
	files := []string{"platform/Android.bp"}
	for _, arg := range bpPaths {
		name, path := arg, arg
		if i := strings.Index(arg, "="); i >= 0 {
			name, path = arg[:i], arg[i+1:]
		}
		bp, err := ioutil.ReadFile(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, "bpread:", err)
			os.Exit(2)
		}
		fs[name] = bp
		files = append(files, name)
	}
	buildDir, err := ioutil.TempDir("", "bpread")
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpread:", err)
		os.Exit(2)
	}
	defer os.RemoveAll(buildDir)

	config := android.TestArchConfig(buildDir, nil, "", fs)
	config.TestProductVariables.DeviceVndkVersion = stringPtr("current")
	config.TestProductVariables.Platform_vndk_version = stringPtr("VER")
	ctx := cc.CreateTestContext()
	ctx.Register(config)

	_, errs := ctx.ParseFileList(".", files)
	if len(errs) == 0 {
		_, errs = ctx.ResolveDependencies(config)
	}
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	if len(errs) > 0 {
		for _, e := range errs {
			fmt.Fprintln(os.Stderr, e.Error())
		}
		os.Exit(1)
	}

	variant := ""
	for _, v := range ctx.ModuleVariantsForTests(module) {
		if strings.HasPrefix(v, "android_vendor.") && strings.Contains(v, "_arm64_") {
			variant = v
		}
	}
	if variant == "" {
		fail("bpread: no arm64 vendor variant of %q; variants: %v", module, ctx.ModuleVariantsForTests(module))
	}
	m := ctx.ModuleForTests(module, variant).Module()
	lines := []string{"variant " + variant}
	for _, p := range m.BuildParamsForTests() {
		if p.Rule != nil && p.Rule.String() == "android/soong/cc.cc" {
			lines = append(lines, "srcs "+p.Input.String())
		}
	}
	// A shared library is linked in its shared variant, for the same image: a vendor binary
	// links the vendor variants.
	ctx.VisitDirectDeps(m, func(dep blueprint.Module) {
		if sub := ctx.ModuleSubDir(dep); strings.HasSuffix(sub, "_shared") {
			lines = append(lines, "shared_libs "+ctx.ModuleName(dep)+" "+sub)
		}
	})
	for _, p := range initRc(m) {
		lines = append(lines, "init_rc "+p)
	}
	sort.Strings(lines)
	fmt.Println(strings.Join(lines, "\n"))
}

func stringPtr(s string) *string { return &s }
