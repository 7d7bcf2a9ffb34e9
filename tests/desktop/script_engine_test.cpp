// WebKitGTK builds the values that pages hand to the shell (command calls,
// evaluation results) in a JavaScriptCore engine inside this process, and
// ends that engine once it is idle. The engine's library calls the C++
// standard library's out-of-line shared-pointer code; when a program exports
// its own copy of that code, the library runs the program's copy instead of
// its own. Under the sanitizers that copy checks the dynamic type of the
// library's objects, which carry no type information (the library is built
// without it), and the program stopped with "member call on address ...
// which does not point to an object of type '_Sp_counted_base'" the moment
// an engine ended. No display is needed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace {

// The out-of-line step of releasing the last owner of a shared object.
constexpr const char* kReleaseLastUse = "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv";

TEST(ScriptEngine, TheLibrariesKeepTheirOwnSharedPointerCode) {
  // This program has its own copy of the step: the last owner of a shared
  // object that a weak pointer still watches goes through it.
  auto shared = std::make_shared<std::string>("page value");
  std::weak_ptr<std::string> watcher = shared;
  shared.reset();
  EXPECT_TRUE(watcher.expired());

  // The copy that the libraries' calls reach.
  void* found = dlsym(RTLD_DEFAULT, kReleaseLastUse);
  if (found == nullptr) GTEST_SKIP() << "no library calls the step by name any more";
  Dl_info where{};
  Dl_info self{};
  ASSERT_NE(dladdr(found, &where), 0);
  ASSERT_NE(dladdr(kReleaseLastUse, &self), 0);  // a constant of this program
  EXPECT_NE(where.dli_fbase, self.dli_fbase) << "the libraries run this program's copy, in " << where.dli_fname;
}

TEST(ScriptEngine, AnEngineEndsInThisProcess) {
  for (int round = 0; round < 2; ++round) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "JSON.stringify({ok: [1, 2, 3].length})", -1);
    char* text = jsc_value_to_string(value);
    EXPECT_STREQ(text, R"({"ok":3})");
    g_free(text);
    g_object_unref(value);
    // The last reference: the engine ends here.
    g_object_unref(context);
  }
}

}  // namespace
