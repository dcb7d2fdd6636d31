// The native file dialogs the shell's routes ask for (dialogs.h, the PDF
// export): GtkFileChooserNative, owned by the main window, shown on the
// user-interface thread while the asking request waits for the answer.
#include <chrono>
#include <memory>
#include <string>

#include "cmd/desktop/native_gtk.h"

namespace qel {

namespace {

struct DialogAnswer {
  bool done = false;  // under the lock of AwaitUi / SignalUi
  std::string path;
};

using AnswerRef = std::shared_ptr<DialogAnswer>;

void DropAnswer(gpointer data, GClosure*) { delete static_cast<AnswerRef*>(data); }

void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  const AnswerRef& answer = *static_cast<AnswerRef*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  SignalUi([&] {
    answer->path = std::move(path);
    answer->done = true;
  });
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

void ShowDialog(const FileDialogSpec& spec, const AnswerRef& answer) {
  NativeWindow* main = Shell().main_window.load();
  const GtkFileChooserAction action =
      spec.choose_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      spec.title.c_str(), main != nullptr ? main->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (spec.choose_folder) {
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    // GTK opens on its list of recent files, where no folder can be chosen.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  } else {
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    // GTK replaces a chosen file unasked unless told to ask.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, spec.folder.empty() ? g_get_home_dir() : spec.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, spec.name.c_str());
    for (const FileFilter& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse), new AnswerRef(answer), DropAnswer,
                        static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Result<std::string> ChooseFileNative(const FileDialogSpec& spec) {
  auto answer = std::make_shared<DialogAnswer>();
  if (!RunOnUiThread([&] { ShowDialog(spec, answer); })) return std::string();
  // The user takes as long as they need; the application's end ends it.
  AwaitUi([&] { return answer->done; }, std::chrono::steady_clock::time_point::max());
  return answer->path;
}

}  // namespace qel
