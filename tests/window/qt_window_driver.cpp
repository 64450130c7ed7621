// The window contract's driver for the Qt runtime: real widgets on the
// offscreen platform, keys and clicks sent through QTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "capture/main_window.hpp"
#include "platform/window/qt_window.hpp"
#include "tests/window_contract/window_driver.hpp"

namespace quorvel {
namespace {

// Drives the window contract with real Qt widgets. build keeps a raw pointer to the QtWindow it
// creates, and every other method goes through that pointer. So build must come first, and the
// runtime it returns must outlive the calls.
class QtWindowDriver final : public WindowDriver {
 public:
  std::unique_ptr<WindowRuntime> build(const WindowDefinition& definition,
                                       std::span<const FieldRef> fields) override {
    auto runtime = factory_.build(definition, fields);
    // The pointer is null if the factory returned nothing or a runtime of another type.
    w_ = dynamic_cast<QtWindow*>(runtime.get());
    return runtime;
  }
  std::string failure() const override { return factory_.failure(); }

  bool show() override {
    // Fails if the frame is not exposed, or does not become active, within QTest's wait.
    if (!QTest::qWaitForWindowExposed(w_->frame())) return false;
    w_->frame()->activateWindow();
    return QTest::qWaitForWindowActive(w_->frame());
  }
  void postLater(int code, int ms) override {
    // Tied to the frame: a mark never reaches a window built after it.
    QPointer<QWidget> frame = w_->frame();
    QtWindow* window = w_;
    QTimer::singleShot(ms, w_->frame(), [frame, window, code] {
      // With the frame as the timer's context, the call is dropped if the frame is deleted. The
      // QPointer check also covers a frame that is gone by the time the lambda runs.
      if (frame) window->post(code);
    });
  }
  void idle(int ms) override { QTest::qWait(ms); }
  int settleMs() const override { return 0; }

  // Reads the shown text by widget type. Any other kind of widget gives an empty string.
  std::string text(int control) override {
    QWidget* c = w_->widget(control);
    if (auto* edit = qobject_cast<QLineEdit*>(c)) return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(c)) return label->text().toStdString();
    if (auto* button = qobject_cast<QPushButton*>(c)) return button->text().toStdString();
    if (auto* list = qobject_cast<QComboBox*>(c)) return list->currentText().toStdString();
    return {};
  }
  bool visible(int control) override { return w_->widget(control)->isVisible(); }
  bool frameVisible() override { return w_->frame()->isVisible(); }
  int focused() override {
    // The tab bar is the sheet's.
    for (QWidget* f = QApplication::focusWidget(); f != nullptr; f = f->parentWidget())
      for (int n = 1; w_->widget(n) != nullptr; ++n)
        if (w_->widget(n) == f) return n;
    // 0 when nothing has focus or no ancestor is a control.
    return 0;
  }

  int tabCount() override { return sheet()->count(); }
  int chosenTab() override { return sheet()->currentIndex(); }
  bool tabEnabled(int index) override { return sheet()->isTabEnabled(index); }
  void clickTab(int index) override {
    QTabBar* bar = sheet()->tabBar();
    // Clicks the centre of the tab's rectangle on the bar, as a user would.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }

  std::vector<std::string> entries(int list) override {
    std::vector<std::string> out;
    for (int i = 0; i < combo(list)->count(); ++i)
      out.push_back(combo(list)->itemText(i).toStdString());
    return out;
  }
  int chosenEntry(int list) override { return combo(list)->currentIndex(); }
  int dropRows(int list) override { return combo(list)->maxVisibleItems(); }

  std::uint32_t background(int entry) override {
    // Masks off the alpha byte to leave 0xRRGGBB, so opaque white 0xFFFFFFFF gives 0xFFFFFF.
    return edit(entry)->palette().color(QPalette::Base).rgb() & 0xFFFFFFu;
  }
  int firstShown(int entry) override {
    QLineEdit* e = edit(entry);
    e->repaint();  // the scroll follows the cursor when the edit paints
    // The character index under a point 4 pixels inside the contents' left edge and halfway down
    // is the first character still visible after scrolling.
    return e->cursorPositionAt(QPoint(e->contentsRect().left() + 4, e->height() / 2));
  }
  int textRoom(int entry) override {
    QLineEdit* e = edit(entry);
    QStyleOptionFrame option;
    option.initFrom(e);
    // Asks the style for the contents rectangle, so the width excludes the frame and margins.
    return e->style()->subElementRect(QStyle::SE_LineEditContents, &option, e).width();
  }
  int widestDigit(int entry) override {
    const QFontMetrics fm(edit(entry)->font());
    int widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
      widest = std::max(widest, fm.horizontalAdvance(QChar(digit)));
    return widest;
  }

  void keys(std::string_view utf8) override {
    QWidget* target = QApplication::focusWidget();
    for (QChar c : QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))) {
      // ASCII characters go as key clicks. Others go as a text-only event with Key_unknown,
      // carrying the character itself.
      if (c.unicode() < 0x80)
        QTest::keyClick(target, static_cast<char>(c.unicode()));
      else
        QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
  void press(char key, unsigned modifiers) override {
    Qt::KeyboardModifiers mods;
    if (modifiers & kCtrl) mods |= Qt::ControlModifier;
    if (modifiers & kAlt) mods |= Qt::AltModifier;
    if (modifiers & kShift) mods |= Qt::ShiftModifier;
    // Letters map by offset from Key_A, so 'C' gives Key_A + 2, which is Qt's Key_C.
    const auto qtKey = key == kKeyDown  ? Qt::Key_Down
                       : key == kKeyTab ? Qt::Key_Tab
                                        : static_cast<Qt::Key>(Qt::Key_A + (key - 'A'));
    // Access keys go to the window, as the shortcut map finds them from there.
    QWidget* target = QApplication::focusWidget();
    // Without a focus widget the key also goes to the frame.
    if ((modifiers & kAlt) != 0 || target == nullptr) target = w_->frame();
    QTest::keyClick(target, qtKey, mods);
  }
  void minimise() override {
    w_->frame()->showMinimized();
    // Gives the window system 50 ms to minimise the frame before the next step.
    QTest::qWait(50);
  }
  void restore() override { w_->frame()->showNormal(); }
  void closeBox() override { w_->frame()->close(); }

  void answerMessage(int ms) override {
    // Cleared first, so a box that never opens leaves nothing seen.
    seen_ = {};
    // The timer has no context object and captures this, so the driver must live until it fires.
    QTimer::singleShot(ms, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        ADD_FAILURE() << "no message box open";
        return;
      }
      seen_.caption = box->windowTitle().toStdString();
      seen_.text = box->text().toStdString();
      // Only Critical and Warning are mapped; any other icon leaves the cleared value.
      if (box->icon() == QMessageBox::Critical) seen_.icon = MessageIcon::Stop;
      if (box->icon() == QMessageBox::Warning) seen_.icon = MessageIcon::Exclamation;
      box->accept();
    });
  }
  MessageSeen seen() override { return seen_; }

 private:
  // qobject_cast gives null if the widget is missing or of another type.
  QTabWidget* sheet() { return qobject_cast<QTabWidget*>(w_->widget(control::SHEET1)); }
  QComboBox* combo(int n) { return qobject_cast<QComboBox*>(w_->widget(n)); }
  QLineEdit* edit(int n) { return qobject_cast<QLineEdit*>(w_->widget(n)); }

  QtWindowFactory factory_;
  QtWindow* w_ = nullptr;
  MessageSeen seen_;
};

}  // namespace

std::unique_ptr<WindowDriver> makeWindowDriver() {
  return std::make_unique<QtWindowDriver>();
}

}  // namespace quorvel
