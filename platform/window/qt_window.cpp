/*
 * Runs a window definition as Qt widgets: a top-level Frame holds one widget per control, placed
 * from dialog units scaled by the window's font, and a single Filter watches every widget. Frame
 * and Filter turn Qt events (activation, restore, close box, keys, focus, moves) into reports on
 * the shared events_ queue, while signal lambdas carry button presses, Enter and list choices
 * there. accept() blocks in a nested QEventLoop until the queue's wake-up callback quits it.
 * display() writes field values into the widgets through each entry's picture, and text() and
 * modified() let the queue read back what the user typed.
 */
#include "platform/window/qt_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>
#include <algorithm>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "platform/window/definition_check.hpp"
#include "platform/window/window_rules.hpp"

namespace quorvel {
namespace {

// Added to the application's font database once, if the file exists, so that hasFamily below can
// find the definition's font.
constexpr const char* kWineFont = "/usr/share/wine/fonts/ms_sans_serif.ttf";

QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Texts kept as Windows-1252 bytes become UTF-8 before they become a QString.
QString fromBytes(std::string_view cp1252Bytes) {
  return qs(cp1252::toUtf8(cp1252Bytes));
}

// The definition's font where this machine has it (Debian's fonts-wine ships a
// free "MS Sans Serif"), else the system's sans font at the same size.
QFont windowFont(const WindowDefinition& d) {
  // Initialised on the first call only; the result is kept just so that the registration runs once
  // per process.
  static const bool wineFontLoaded =
      QFile::exists(kWineFont) && QFontDatabase::addApplicationFont(kWineFont) >= 0;
  (void)wineFontLoaded;
  // A definition without a positive size falls back to 8 points.
  const int points = d.fontPoints > 0 ? d.fontPoints : 8;
  if (QFontDatabase::hasFamily(qs(d.font))) {
    QFont font(qs(d.font));
    font.setPointSize(points);
    return font;
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(points);
  return font;
}

}  // namespace

class QtWindow::Frame : public QWidget {
 public:
  explicit Frame(QtWindow& owner) : owner_(owner) {}

 protected:
  bool event(QEvent* e) override {
    // Activation and a restore from minimised are reported, and the event still goes on to
    // QWidget.
    if (e->type() == QEvent::WindowActivate) owner_.events_.report(event::GainFocus);
    if (e->type() == QEvent::WindowStateChange) {
      const auto* change = static_cast<QWindowStateChangeEvent*>(e);
      if ((change->oldState() & Qt::WindowMinimized) && !(windowState() & Qt::WindowMinimized))
        owner_.events_.report(event::Redisplay);
    }
    return QWidget::event(e);
  }
  // The procedure decides: its loop ends on the event and then closes the window.
  void closeEvent(QCloseEvent* e) override {
    // Ignoring the event keeps Qt from hiding the frame; only close() hides it.
    e->ignore();
    owner_.events_.report(event::CloseWindow);
  }

 private:
  QtWindow& owner_;
};

class QtWindow::Filter : public QObject {
 public:
  explicit Filter(QtWindow& owner) : owner_(owner) {}

  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      // Accepting the override stops a shortcut from taking the key, and only the press reports,
      // so one alert key gives one event.
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress: {
        // Before the focus widget sees it: a line edit would take Ctrl+K for itself.
        const auto& key = *static_cast<QKeyEvent*>(e);
        const int code = keyCode(key);
        if (!owner_.events_.isAlertKey(code)) {
          // A printable character typed into a full edit is reported as an overflow, and the event
          // still goes on to the edit.
          if (e->type() == QEvent::KeyPress && isFull(watched, key))
            owner_.events_.overflow(owner_.controlOf(watched)->def->number);
          break;
        }
        e->accept();
        if (e->type() == QEvent::KeyPress) owner_.events_.report(event::AlertKey, 0, code);
        return true;
      }
      case QEvent::FocusIn:
        if (Control* c = owner_.controlOf(watched))
          owner_.events_.report(event::Selected, c->def->number);
        break;
      case QEvent::FocusOut: {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(e)->reason();
        // Focus lost to a popup, such as a list's drop-down, neither commits nor scrolls back.
        if (reason == Qt::PopupFocusReason) break;
        Control* c = owner_.controlOf(watched);
        if (c == nullptr || c->def->kind != ControlKind::Entry) break;
        // Switching to another window leaves a pending edit uncommitted; any other loss of focus
        // stores it through the queue.
        if (reason != Qt::ActiveWindowFocusReason) owner_.events_.commit(c->def->number);
        // An edit scrolled to keep the cursor in sight stays scrolled: without
        // the focus it shows its text from the start again.
        static_cast<QLineEdit*>(c->widget)->setCursorPosition(0);
        break;
      }
      case QEvent::Move:
      case QEvent::Resize:
        // The tab bar and the page stacks report moves and resizes; controls on tabs are placed
        // relative to the frame, so they are placed again.
        if (watched != owner_.frame_.get()) owner_.placeTabControls();
        break;
      default:
        break;
    }
    // False lets every event except an alert key reach its widget.
    return false;
  }

 private:
  // A character typed into an entry that holds all it may: the edit drops it.
  bool isFull(QObject* watched, const QKeyEvent& e) const {
    const Control* c = owner_.controlOf(watched);
    const auto* edit = c != nullptr ? qobject_cast<const QLineEdit*>(c->widget) : nullptr;
    // A selection would be replaced by the character, so an edit with one is not full; Ctrl or Alt
    // chords are not typing.
    return edit != nullptr && !e.text().isEmpty() && e.text()[0].isPrint() &&
           !(e.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) && !edit->hasSelectedText() &&
           edit->text().size() >= edit->maxLength();
  }

  static int keyCode(const QKeyEvent& e) {
    const int k = e.key();
    // Only letters and digits, with no modifier but Ctrl, Alt or keypad, give a code: Ctrl+K gives
    // Qt::Key_K | key::Ctrl, while Shift+K gives 0.
    if (!((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))) return 0;
    const Qt::KeyboardModifiers mods = e.modifiers() & ~Qt::KeypadModifier;
    if (mods & ~(Qt::ControlModifier | Qt::AltModifier)) return 0;
    return k | ((mods & Qt::ControlModifier) ? key::Ctrl : 0) |
           ((mods & Qt::AltModifier) ? key::Alt : 0);
  }

  QtWindow& owner_;
};

std::unique_ptr<WindowRuntime> QtWindowFactory::make(const WindowDefinition& definition,
                                                     std::span<const FieldRef> fields) {
  // Reached only after CheckedWindowFactory::build has passed the definition, so the constructor
  // indexes containers and pictures without checking them.
  return std::unique_ptr<WindowRuntime>(new QtWindow(definition, fields));
}

QtWindow::QtWindow(const WindowDefinition& definition, std::span<const FieldRef> fields)
    : QueuedWindow(definition, fields,
                   [this] {
                     // The queue's wake-up callback ends the nested loop of accept(), when one is
                     // running.
                     if (loop_ != nullptr) loop_->quit();
                   }),
      frame_(std::make_unique<Frame>(*this)),
      filter_(std::make_unique<Filter>(*this)) {
  frame_->setWindowTitle(qs(definition.caption));
  frame_->setWindowIcon(QIcon(QStringLiteral(":/") + qs(definition.icon)));
  frame_->setFont(windowFont(definition));
  frame_->installEventFilter(filter_.get());

  const QFontMetrics fm(frame_->font());
  const int sample =
      fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Average character width, found as the width of the 52 letters divided by 52, rounded, at least
  // 1: a sample of 310 pixels gives 336 / 52 = 6.
  baseX_ = std::max(1, (sample + 26) / 52);
  baseY_ = std::max(1, fm.height());

  buildControls();
  // A dialog unit is a quarter of baseX_ across and an eighth of baseY_ down: a width of 200 at
  // baseX_ 6 gives 1202 / 4 = 300 pixels.
  frame_->setFixedSize((definition.width * baseX_ + 2) / 4, (definition.height * baseY_ + 4) / 8);

  // Parented to the frame, so it is freed with it; the interval is in hundredths of a second, and
  // only open() starts it.
  timer_ = new QTimer(frame_.get());
  timer_->setInterval(definition.timerHundredths * 10);
  QObject::connect(timer_, &QTimer::timeout, [this] { events_.tick(); });
}

QtWindow::~QtWindow() {
  // Widgets go before the filter that watches them, quietly.
  events_.close();
  // Members are destroyed in reverse order, which would free filter_ before frame_; resetting
  // frame_ here frees the widgets first.
  frame_.reset();
}

void QtWindow::buildControls() {
  controls_.resize(definition_.controls.size());
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    Control& c = controls_[i];
    c.def = &definition_.controls[i];
    const ControlDef& d = *c.def;
    // Containers come before their controls, so the parent's widget already exists.
    QWidget* parent = d.container == 0
                          ? frame_.get()
                          : controls_[static_cast<std::size_t>(d.container) - 1].widget;
    const QString text = qs(d.text);
    switch (d.kind) {
      case ControlKind::Sheet:
        // At most one sheet passes the check, so sheet_ names it.
        sheet_ = new QTabWidget(parent);
        c.widget = sheet_;
        break;
      case ControlKind::Tab: {
        auto* tabs = static_cast<QTabWidget*>(parent);
        // The page gets its parent from addTab; a tab is disabled through the tab bar, not through
        // its page.
        c.widget = new QWidget;
        const int index = tabs->addTab(c.widget, text);
        tabs->setTabEnabled(index, !d.disabled);
        break;
      }
      case ControlKind::Prompt:
        c.widget = new QLabel(text, parent);
        break;
      case ControlKind::Entry: {
        auto* edit = new QLineEdit(parent);
        // The queue owns the parsed picture; the limit set here is the picture's width, which
        // display() may widen.
        c.picture = events_.picture(d.number);
        edit->setMaxLength(c.picture->width);
        edit->setReadOnly(d.readOnly);
        const Qt::Alignment h = d.justify == Justify::Right    ? Qt::AlignRight
                                : d.justify == Justify::Center ? Qt::AlignHCenter
                                                               : Qt::AlignLeft;
        edit->setAlignment(h | Qt::AlignVCenter);
        const int number = d.number;
        QObject::connect(edit, &QLineEdit::returnPressed,
                         [this, number] { events_.commit(number); });
        c.widget = edit;
        break;
      }
      case ControlKind::List: {
        auto* list = new QComboBox(parent);
        list->setEditable(false);
        for (std::string_view entry : listEntries(d.entries)) list->addItem(qs(entry));
        if (d.dropRows > 0) list->setMaxVisibleItems(d.dropRows);
        // Capturing &c holds because controls_ was sized before the loop and is never resized
        // afterwards.
        QObject::connect(list, &QComboBox::activated, [this, &c](int index) { chosen(c, index); });
        c.widget = list;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(text, parent);
        const int number = d.number;
        QObject::connect(button, &QPushButton::clicked, [this, number] { events_.press(number); });
        c.widget = button;
        break;
      }
    }
    // display() skips a control for which this is null.
    c.field = events_.bound(d.number);
    c.widget->setObjectName(qs(d.name));
    if (!d.tooltip.empty()) c.widget->setToolTip(qs(d.tooltip));
    if (d.background) {
      QPalette palette = c.widget->palette();
      const QColor colour = QColor::fromRgb(static_cast<QRgb>(*d.background));
      // Entries and lists paint their text area from Base; the other widgets paint Window only
      // with autoFillBackground.
      if (isDataControl(d.kind)) {
        palette.setColor(QPalette::Base, colour);
      } else {
        palette.setColor(QPalette::Window, colour);
        c.widget->setAutoFillBackground(true);
      }
      c.widget->setPalette(palette);
    }
    // Tabs were enabled or disabled through the tab bar above.
    if (d.disabled && d.kind != ControlKind::Tab) c.widget->setEnabled(false);
    c.widget->installEventFilter(filter_.get());
  }
  // The prompt's access key moves to the control after it.
  for (std::size_t i = 0; i + 1 < controls_.size(); ++i)
    if (auto* label = qobject_cast<QLabel*>(controls_[i].widget))
      label->setBuddy(controls_[i + 1].widget);
  if (sheet_ != nullptr) {
    // Focus on the tab bar counts as the sheet's (see controlOf), and moves of the bar or of a
    // page's stack place the tab controls again.
    sheet_->tabBar()->installEventFilter(filter_.get());
    for (int i = 0; i < sheet_->count(); ++i)
      if (QWidget* stack = sheet_->widget(i)->parentWidget())
        stack->installEventFilter(filter_.get());
    // Each change of tab reports TabChanging and then NewSelection, both with the sheet's number.
    QObject::connect(sheet_, &QTabWidget::currentChanged, [this](int) {
      const int number = controlOf(sheet_)->def->number;
      events_.report(event::TabChanging, number);
      events_.report(event::NewSelection, number);
    });
  }
  for (Control& c : controls_) place(c);
  display();
}

// Dialog units to pixels as Windows maps a dialog: each value on its own, rounded.
void QtWindow::place(Control& c) {
  const ControlDef& d = *c.def;
  // Tab pages are laid out by the QTabWidget and keep no geometry of their own.
  if (d.kind == ControlKind::Tab) return;
  // Each value is rounded on its own: x 10 at baseX_ 6 gives 62 / 4 = 15 pixels, and y 10 at
  // baseY_ 13 gives 134 / 8 = 16.
  c.x = (d.x * baseX_ + 2) / 4;
  c.y = (d.y * baseY_ + 4) / 8;
  QSize hint = c.widget->sizeHint();
  if (d.kind == ControlKind::Entry && d.w == kAuto) {
    // The picture's width in average characters, plus the frame and margins of a line edit.
    QStyleOptionFrame option;
    option.initFrom(c.widget);
    option.lineWidth =
        c.widget->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, c.widget);
    const QFontMetrics fm(c.widget->font());
    int digit = 0;
    // The widest of the ten digits goes to entryTextWidth along with the comma's width.
    for (char n = '0'; n <= '9'; ++n) digit = std::max(digit, fm.horizontalAdvance(QChar(n)));
    const int chars = entryTextWidth(*c.picture, baseX_, digit, fm.horizontalAdvance(u','));
    // A fixed 2 * 2 + 1 pixels are added to the text width before the style adds its frame.
    const QSize contents(chars + 2 * 2 + 1, hint.height());
    hint.setWidth(c.widget->style()
                      ->sizeFromContents(QStyle::CT_LineEdit, &option, contents, c.widget)
                      .width());
  }
  c.w = d.w == kAuto ? hint.width() : (d.w * baseX_ + 2) / 4;
  c.h = d.h == kAuto ? hint.height() : (d.h * baseY_ + 4) / 8;
  // Geometry is relative to the parent, so a control on a tab page is shifted back by the page's
  // offset in the frame; that offset is final only once the window is shown, hence
  // placeTabControls.
  const QPoint origin = c.widget->parentWidget()->mapTo(frame_.get(), QPoint(0, 0));
  c.widget->setGeometry(c.x - origin.x(), c.y - origin.y(), c.w, c.h);
}

void QtWindow::placeTabControls() {
  for (Control& c : controls_)
    if (c.def->container != 0) place(c);
}

QtWindow::Control* QtWindow::find(int control) {
  return controlAt(controls_, control);
}

QtWindow::Control* QtWindow::controlOf(const QObject* widget) {
  // Events on the tab bar are taken as the sheet's.
  if (sheet_ != nullptr && widget == sheet_->tabBar()) widget = sheet_;
  for (Control& c : controls_)
    if (c.widget == widget) return &c;
  return nullptr;
}

QWidget* QtWindow::frame() const {
  return frame_.get();
}

QWidget* QtWindow::widget(int control) const {
  const Control* c = controlAt(controls_, control);
  return c != nullptr ? c->widget : nullptr;
}

void QtWindow::open() {
  // Opening an open window does nothing.
  if (events_.isOpen()) return;
  events_.open();
  frame_->show();
  // Tab pages reach their final offsets only once the frame is shown.
  placeTabControls();
  if (definition_.timerHundredths > 0) timer_->start();
}

void QtWindow::close() {
  events_.close();
  timer_->stop();
  frame_->hide();
}

bool QtWindow::accept() {
  // The queue decides whether a wait is needed; the lambda blocks in a nested loop until the
  // wake-up callback from the constructor quits it.
  return events_.accept([this] {
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
    return true;
  });
}

void QtWindow::enable(int control) {
  Control* c = find(control);
  if (c == nullptr) return;
  if (c->def->kind == ControlKind::Tab) {
    // A tab is enabled through its index on the sheet, not through its page widget.
    sheet_->setTabEnabled(sheet_->indexOf(c->widget), true);
  } else {
    c->widget->setEnabled(true);
  }
}

void QtWindow::select(int control) {
  // selection() picks the target from the definition and asks here whether a tab is enabled;
  // tabIndex finds a tab's page on the sheet.
  const auto tabIndex = [this](int tab) { return sheet_->indexOf(find(tab)->widget); };
  const Selection target =
      selection(definition_, control, [&](int tab) { return sheet_->isTabEnabled(tabIndex(tab)); });
  switch (target.kind) {
    case Selection::Kind::Nothing:
      return;
    case Selection::Kind::ChooseTab:
      sheet_->setCurrentIndex(tabIndex(target.control));
      return;
    case Selection::Kind::FocusSheet:
      sheet_->tabBar()->setFocus(Qt::OtherFocusReason);
      return;
    case Selection::Kind::FocusControl:
      break;
  }
  // A control on a tab shows that tab first, since a hidden page's widget cannot take the focus.
  if (target.tab != 0) sheet_->setCurrentIndex(tabIndex(target.tab));
  QWidget* widget = find(target.control)->widget;
  widget->setFocus(Qt::OtherFocusReason);
  // An entry is selected whole, so that typing replaces its text.
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
}

void QtWindow::display(int control) {
  Control* c = find(control);
  if (c == nullptr || !c->field) return;
  if (auto* edit = qobject_cast<QLineEdit*>(c->widget)) {
    // An edit in progress stays; it is stored when the user leaves the control.
    if (edit->hasFocus() && edit->isModified()) return;
    const QString shown = fromBytes(c->picture->format(*c->field));
    // A number wider than its picture is shown whole; typing stays limited.
    // setMaxLength sets the text again, which would drop the user's selection
    // on every timer tick: only when the limit changes.
    const int maxLength = std::max(c->picture->width, static_cast<int>(shown.size()));
    if (edit->maxLength() != maxLength) edit->setMaxLength(maxLength);
    if (edit->text() != shown) {
      edit->setText(shown);
      // The cursor at 0 shows the new text from its start.
      edit->setCursorPosition(0);
    }
    // After showing the field the edit counts as unmodified, so modified() reports only the user's
    // typing.
    edit->setModified(false);
  } else if (auto* list = qobject_cast<QComboBox*>(c->widget)) {
    // Lists pass the check only when bound to a Text, so get_if yields a pointer here.
    const std::string_view value = (*std::get_if<Text*>(&*c->field))->view();
    const int index = listEntryFor(c->def->entries, value);
    // A text that is none of the entries shows as it stands, with no entry chosen.
    list->setPlaceholderText(index < 0 ? fromBytes(value) : QString());
    // Index -1 clears the choice and lets the placeholder show.
    list->setCurrentIndex(index);
  }
}

bool QtWindow::modified(int control) const {
  const auto* edit = qobject_cast<const QLineEdit*>(widget(control));
  return edit != nullptr && edit->isModified();
}

void QtWindow::clearModified(int control) {
  if (auto* edit = qobject_cast<QLineEdit*>(widget(control))) edit->setModified(false);
}

std::optional<std::string> QtWindow::text(int control) const {
  const auto* edit = qobject_cast<const QLineEdit*>(widget(control));
  if (edit == nullptr) return std::nullopt;
  // The typed text goes back as Windows-1252 bytes, the form the pictures store.
  return cp1252::fromUtf8(edit->text().toStdString());
}

void QtWindow::chosen(Control& list, int index) {
  // The placeholder goes only when the queue accepts the choice.
  if (events_.choose(list.def->number, index))
    static_cast<QComboBox*>(list.widget)->setPlaceholderText(QString());
}

void QtWindow::beep() {
  QApplication::beep();
}

std::int32_t QtWindow::nativeHandle() const {
  // handleBits takes the 64-bit window id down to 32 bits.
  return handleBits(static_cast<std::uint64_t>(frame_->winId()));
}

void QtWindow::message(std::string_view text, std::string_view caption, MessageIcon icon) {
  QMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::Warning,
                  fromBytes(caption), fromBytes(text), QMessageBox::Ok, frame_.get());
  // Run inside events_.modal, so the queue knows a box is open while exec() blocks.
  events_.modal([&] { box.exec(); });
}

}  // namespace quorvel
