// What the Qt runtime owes beyond the window contract (tests/window_contract/),
// on real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "capture/main_window.hpp"
#include "capture/state/state.hpp"
#include "platform/window/picture.hpp"
#include "platform/window/qt_window.hpp"
#include "tests/window_contract/window_fixture.hpp"

// Qt values in failure messages as people read them.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}
void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "(" << p.x() << ", " << p.y() << ")";
}
void PrintTo(const QSize& s, std::ostream* os) {
  *os << s.width() << " x " << s.height();
}
void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.width() << " x " << r.height() << " at (" << r.x() << ", " << r.y() << ")";
}

namespace quorvel {
namespace {

// The contract's window, reached as the Qt widgets it is made of.
class WindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    qt = dynamic_cast<QtWindow*>(runtime.get());
    ASSERT_NE(qt, nullptr);
  }

  template <typename T>
  T* widget(int control) {
    return qobject_cast<T*>(qt->widget(control));
  }
  QLineEdit* edit(int control) { return widget<QLineEdit>(control); }
  QTabWidget* sheet() { return widget<QTabWidget>(control::SHEET1); }

  QtWindow* qt = nullptr;
};

// Characters that an entry's picture holds.
int pictureChars(const ControlDef& entry) {
  return Picture::parse(entry.picture)->width;
}

// Dialog units of the window's font: a quarter of the average character
// width, an eighth of the character height, each value rounded on its own.
struct Units {
  explicit Units(const QFont& font) {
    const QFontMetrics fm(font);
    baseX = static_cast<int>(std::lround(
        fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0));
    baseY = fm.height();
  }
  int x(int u) const { return static_cast<int>(std::lround(u * baseX / 4.0)); }
  int y(int u) const { return static_cast<int>(std::lround(u * baseY / 8.0)); }
  int baseX;
  int baseY;
};

TEST_F(WindowTest, BuildsEveryControlOfTheLayoutInItsPlace) {
  open();
  const Units u(qt->frame()->font());
  EXPECT_EQ(qt->frame()->windowTitle(), "Quorvel 1.1");
  EXPECT_EQ(qt->frame()->size(), QSize(u.x(276), u.y(135)));
  EXPECT_FALSE(qt->frame()->windowIcon().isNull());
  EXPECT_EQ(sheet()->count(), 2);
  EXPECT_EQ(sheet()->currentIndex(), 0);
  EXPECT_TRUE(sheet()->isTabEnabled(0));
  EXPECT_FALSE(sheet()->isTabEnabled(1));
  EXPECT_EQ(qt->widget(23), nullptr);

  for (const ControlDef& l : mainWindow().controls) {
    SCOPED_TRACE(l.number);
    QWidget* c = qt->widget(l.number);
    ASSERT_NE(c, nullptr);
    const QString text = QString::fromUtf8(l.text.data(), static_cast<qsizetype>(l.text.size()));
    EXPECT_EQ(c->objectName(),
              QString::fromUtf8(l.name.data(), static_cast<qsizetype>(l.name.size())));
    EXPECT_EQ(c->toolTip(),
              QString::fromUtf8(l.tooltip.data(), static_cast<qsizetype>(l.tooltip.size())));

    // Kind, container and text.
    if (l.kind == ControlKind::Tab) {
      EXPECT_EQ(sheet()->indexOf(c), l.number == control::TAB1 ? 0 : 1);
      EXPECT_EQ(sheet()->tabText(sheet()->indexOf(c)), text);
      continue;
    }
    EXPECT_EQ(c->parentWidget(), l.container == 0 ? qt->frame() : qt->widget(l.container));
    switch (l.kind) {
      case ControlKind::Sheet:
        EXPECT_EQ(c, sheet());
        break;
      case ControlKind::Prompt:
        ASSERT_NE(qobject_cast<QLabel*>(c), nullptr);
        EXPECT_EQ(qobject_cast<QLabel*>(c)->text(), text);
        EXPECT_EQ(qobject_cast<QLabel*>(c)->buddy(), qt->widget(l.number + 1));
        break;
      case ControlKind::Entry:
        ASSERT_NE(edit(l.number), nullptr);
        EXPECT_EQ(edit(l.number)->maxLength(), pictureChars(l));
        EXPECT_EQ(edit(l.number)->isReadOnly(), l.readOnly);
        break;
      case ControlKind::List:
        ASSERT_NE(qobject_cast<QComboBox*>(c), nullptr);
        break;
      case ControlKind::Button:
        ASSERT_NE(qobject_cast<QPushButton*>(c), nullptr);
        EXPECT_EQ(qobject_cast<QPushButton*>(c)->text(), text);
        break;
      case ControlKind::Tab:
        break;
    }

    // Places count from the client area, also inside the tabs.
    EXPECT_EQ(c->mapTo(qt->frame(), QPoint(0, 0)), QPoint(u.x(l.x), u.y(l.y)));
    if (l.w != kAuto) {
      EXPECT_EQ(c->width(), u.x(l.w));
    }
    if (l.h != kAuto) {
      EXPECT_EQ(c->height(), u.y(l.h));
    }
    if (l.kind == ControlKind::Prompt) {
      EXPECT_EQ(c->size(), c->sizeHint());
      // The whole text, its advance and its ink, in the label's own font.
      const QString shown = qobject_cast<QLabel*>(c)->text();
      const QFontMetrics fm(c->font());
      EXPECT_GE(c->contentsRect().width(),
                std::max(fm.horizontalAdvance(shown), fm.boundingRect(shown).right() + 1));
    }
    // An entry sized by its picture: the picture's characters fit, with little to spare.
    if (l.kind == ControlKind::Entry && l.w == kAuto) {
      EXPECT_GE(c->width(), pictureChars(l) * u.baseX);
      EXPECT_LT(c->width(), (pictureChars(l) + 3) * u.baseX);
    }
  }

  // Field 9 ends inside the sheet.
  EXPECT_LE(
      edit(control::V_TAM)->mapTo(qt->frame(), QPoint(0, 0)).x() + edit(control::V_TAM)->width(),
      u.x(272));
  // The list is as wide as its longest entry and the drop button.
  auto* list = widget<QComboBox>(control::V_BALANCA);
  EXPECT_GT(list->width(), list->fontMetrics().horizontalAdvance("Precision"));

  // Number fields: 8 and 21 share one justification, 9, 17 and 19 another, and
  // neither is the default; text fields keep the default, left.
  const auto justify = [&](int n) { return edit(n)->alignment() & Qt::AlignHorizontal_Mask; };
  EXPECT_EQ(justify(control::V_PESO), justify(control::V_DIVISOR));
  EXPECT_EQ(justify(control::V_TAM), justify(control::V_PORTA));
  EXPECT_EQ(justify(control::V_TAM), justify(control::V_VELOCIDADE));
  EXPECT_NE(justify(control::V_PESO), justify(control::V_TAM));
  for (int n : {control::V_PESO, control::V_TAM})
    EXPECT_TRUE(justify(n) == Qt::AlignRight || justify(n) == Qt::AlignHCenter) << n;
  for (int n : {control::V_NOME_CPD, control::V_BUFFER, control::V_PASTA})
    EXPECT_EQ(justify(n), Qt::AlignLeft) << n;
}

TEST_F(WindowTest, UsesTheWindowsFontWhereItIsInstalled) {
  const QFont font = qt->frame()->font();
  EXPECT_EQ(font.pointSize(), 8);
  if (!QFile::exists("/usr/share/wine/fonts/ms_sans_serif.ttf"))
    GTEST_SKIP() << "no MS Sans Serif on this machine";
  EXPECT_EQ(QFontInfo(font).family(), "MS Sans Serif");
  // Checked by hand on this font at 96 dpi: dialog base units 6 x 13.
  const Units u(font);
  EXPECT_EQ(u.baseX, 6);
  EXPECT_EQ(u.baseY, 13);
  open();
  // The Close button at 217, 110 of 50 x 17 units.
  EXPECT_EQ(QRect(qt->widget(control::CLOSE)->mapTo(qt->frame(), QPoint(0, 0)),
                  qt->widget(control::CLOSE)->size()),
            QRect(326, 179, 75, 28));
}

// The grey of read-only fields is their background only.
TEST_F(WindowTest, ReadOnlyFieldsKeepTheTextColours) {
  open();
  for (int n : {control::V_NOME_CPD, control::V_BUFFER, control::V_PESO, control::V_TAM}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(edit(n)->palette().color(QPalette::Text),
              QApplication::palette(edit(n)).color(QPalette::Text));
    EXPECT_EQ(edit(n)->palette().color(QPalette::Highlight),
              QApplication::palette(edit(n)).color(QPalette::Highlight));
  }
}

// A fixed list: no text of its own, a brand outside it shown as it stands.
TEST_F(WindowTest, BrandListTakesNoTextAndShowsAnUnknownBrand) {
  open();
  auto* list = widget<QComboBox>(control::V_BALANCA);
  EXPECT_FALSE(list->isEditable());
  EXPECT_EQ(list->lineEdit(), nullptr);
  s.V_BALANCA = "Toledo";
  qt->display();
  EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_EQ(list->placeholderText(), "Toledo");
}

// The session manager's end of the session reaches the application as a quit,
// which closes its windows: a close request like the close box's.
TEST_F(WindowTest, QuitAtTheSessionsEndIsACloseRequest) {
  open();
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);
  EXPECT_TRUE(qt->frame()->isVisible());
  EXPECT_EQ(drain(), (std::vector<Event>{{event::CloseWindow, 0}}));
  EXPECT_FALSE(qt->accept());
}

TEST(WindowIcon, CarriesEightImagesInTheResources) {
  // The icon directory: size and bits per pixel of each image.
  QFile file(":/QUORVEL_ICO");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes.at(i)); };
  ASSERT_GE(bytes.size(), 6 + 8 * 16);
  ASSERT_EQ(byte(4), 8);
  std::vector<std::pair<int, int>> directory;
  for (qsizetype i = 0; i < 8; ++i) {
    const qsizetype entry = 6 + 16 * i;
    directory.emplace_back(byte(entry) == 0 ? 256 : byte(entry), byte(entry + 6) | byte(entry + 7)
                                                                                       << 8);
  }
  const std::vector<std::pair<int, int>> expected{{16, 8},  {32, 8},  {48, 8},  {16, 32},
                                                  {24, 32}, {32, 32}, {48, 32}, {128, 32}};
  EXPECT_EQ(directory, expected);

  // Qt reads every one of them.
  QImageReader reader(":/QUORVEL_ICO");
  ASSERT_EQ(reader.imageCount(), 8) << reader.errorString().toStdString();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << i;
    EXPECT_EQ(image.size(), QSize(expected[static_cast<std::size_t>(i)].first,
                                  expected[static_cast<std::size_t>(i)].first));
    // Corners are clear and the middle is drawn, in either depth.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << i;
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 4)), 255) << i;
  }
}

}  // namespace
}  // namespace quorvel
