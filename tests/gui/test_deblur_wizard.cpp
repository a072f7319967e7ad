// The three-page wizard that asks for the blur size and the artifact options.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QtTest>

#include "app/deblur_wizard.h"

namespace {

// Searches nested children too and returns the first exact match, or null. The text includes the &
// that marks the shortcut key, so "&Small" matches and "Small" does not.
template <typename T>
T* childWithText(QWidget* parent, const QString& text)
{
    for (T* child : parent->findChildren<T*>())
        if (child->text() == text)
            return child;
    return nullptr;
}

// Finds the label by the ending of its current text. The pointer stays good when the text changes
// later, so one lookup serves before and after a slider move.
QLabel* sizeLabel(QWizardPage* page)
{
    for (QLabel* label : page->findChildren<QLabel*>())
        if (label->text().endsWith(QLatin1String(" px")))
            return label;
    return nullptr;
}

}  // namespace

// Qt Test runs the private slots as test functions. A slot ending in _data is not a test: it fills
// the table of rows for the slot of the same name, which then runs once per row.
class TestDeblurWizard : public QObject {
    Q_OBJECT

private slots:
    void pagesAndButtons();
    void finishOnFirstPageTakesDefaults();
    void presetChoices_data();
    void presetChoices();
    void sliderLabel_data();
    void sliderLabel();
    void customSize_data();
    void customSize();
    void sliderFollowsCustomButton();
    void artifactAnswers();
    void examplePictures();
    void cancelOnAnyPage_data();
    void cancelOnAnyPage();
    void autoAnswer();
};

void TestDeblurWizard::pagesAndButtons()
{
    DeblurWizard wizard;
    QCOMPARE(wizard.windowTitle(), QStringLiteral("Deblur Wizard"));
    // The ids are 0, 1 and 2 in page order; the other tests rely on that when they call page(1) or
    // page(2).
    QCOMPARE(wizard.pageIds(), (QList<int>{0, 1, 2}));
    const QStringList titles{"Overview", "Blur size", "Reduce artifact"};
    for (int id = 0; id < 3; ++id) {
        QCOMPARE(wizard.page(id)->title(), titles[id]);
        QVERIFY(wizard.page(id)->isFinalPage());
    }
    // inherits() compares the class name as a string, so the page classes need not be declared
    // here.
    QVERIFY(wizard.page(0)->inherits("IntroPage"));
    QVERIFY(wizard.page(1)->inherits("BlurSizePage"));
    QVERIFY(wizard.page(2)->inherits("ArtifactRemovalPage"));
    auto* intro = wizard.page(0)->findChild<QLabel*>();
    QCOMPARE(intro->text(),
             QStringLiteral("This wizard will guide you to use this program and set a few "
                            "parameters. Click \"finish\" to accept the current settings. "));
    QVERIFY(intro->wordWrap());

    // Finish is offered on every page.
    wizard.show();
    // isVisible() holds only for a shown window, hence show() before the loop. The checks precede
    // next(), so they see the page whose id is being tested.
    for (int id = 0; id < 3; ++id) {
        QCOMPARE(wizard.currentId(), id);
        QVERIFY(wizard.button(QWizard::FinishButton)->isVisible());
        QVERIFY(wizard.button(QWizard::FinishButton)->isEnabled());
        wizard.next();
    }
}

void TestDeblurWizard::finishOnFirstPageTakesDefaults()
{
    DeblurWizard wizard;
    wizard.show();
    wizard.button(QWizard::FinishButton)->click();
    QCOMPARE(wizard.result(), int(QDialog::Accepted));
    // 1 is the Medium preset, which is what an untouched wizard yields when accepted.
    QCOMPARE(wizard.blurSize(), 1);
    QVERIFY(!wizard.isCustom());
    QVERIFY(wizard.dering());
    QVERIFY(!wizard.denoise());
}

void TestDeblurWizard::presetChoices_data()
{
    // The column names and types must match the QFETCH lines of presetChoices(), which look them
    // up by name at run time.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("blurSize");

    QTest::newRow("small") << "&Small" << 0;
    QTest::newRow("medium") << "&Medium" << 1;
    QTest::newRow("large") << "&Large" << 2;
}

void TestDeblurWizard::presetChoices()
{
    QFETCH(QString, button);
    QFETCH(int, blurSize);

    DeblurWizard wizard;
    wizard.show();
    wizard.next();
    auto* radio = childWithText<QRadioButton>(wizard.page(1), button);
    QVERIFY(radio);
    // click() acts like a user's click, including the signals, which a bare setChecked() would not
    // fully reproduce.
    radio->click();
    wizard.button(QWizard::FinishButton)->click();
    QCOMPARE(wizard.blurSize(), blurSize);
    QVERIFY(!wizard.isCustom());
}

void TestDeblurWizard::sliderLabel_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("odd") << 33 << "33 px * 33 px";
    // The label shows odd sizes: an even slider value is raised by one, so 20 reads 21 and 120
    // reads 121, while the odd 121 stays.
    QTest::newRow("even is raised") << 20 << "21 px * 21 px";
    QTest::newRow("smallest even") << 4 << "5 px * 5 px";
    QTest::newRow("largest even") << 120 << "121 px * 121 px";
    QTest::newRow("maximum") << 121 << "121 px * 121 px";
}

void TestDeblurWizard::sliderLabel()
{
    QFETCH(int, value);
    QFETCH(QString, text);

    DeblurWizard wizard;
    QWizardPage* page = wizard.page(1);
    QLabel* label = sizeLabel(page);
    QVERIFY(label);
    // The label must be right before the slider has moved, at its minimum of 3.
    QCOMPARE(label->text(), QStringLiteral("3 px * 3 px"));
    page->findChild<QSlider*>()->setValue(value);
    QCOMPARE(label->text(), text);
}

void TestDeblurWizard::customSize_data()
{
    QTest::addColumn<int>("value");  // 0 = slider untouched
    QTest::addColumn<int>("customSize");

    QTest::newRow("untouched") << 0 << 3;
    // The raising to odd is for display: at slider value 20 the label reads 21 px but customSize()
    // returns 20.
    QTest::newRow("even value kept raw") << 20 << 20;
    QTest::newRow("odd value") << 45 << 45;
}

void TestDeblurWizard::customSize()
{
    QFETCH(int, value);
    QFETCH(int, customSize);

    DeblurWizard wizard;
    wizard.show();
    wizard.next();
    childWithText<QRadioButton>(wizard.page(1), "&Custom")->click();
    // 0 can stand for an untouched slider because it lies below the slider's minimum of 3.
    if (value > 0)
        wizard.page(1)->findChild<QSlider*>()->setValue(value);
    wizard.button(QWizard::FinishButton)->click();
    QVERIFY(wizard.isCustom());
    QCOMPARE(wizard.customSize(), customSize);
    // 0 is also the value of the Small preset, so blurSize() means nothing by itself; isCustom()
    // has to be asked first.
    QCOMPARE(wizard.blurSize(), 0);  // untouched by a custom answer
}

void TestDeblurWizard::sliderFollowsCustomButton()
{
    DeblurWizard wizard;
    QWizardPage* page = wizard.page(1);
    auto* slider = page->findChild<QSlider*>();
    QCOMPARE(slider->minimum(), 3);
    QCOMPARE(slider->maximum(), 121);
    QCOMPARE(slider->orientation(), Qt::Horizontal);
    // Medium is the initial choice, so the slider starts disabled and follows the Custom button
    // from then on.
    QVERIFY(!slider->isEnabled());
    childWithText<QRadioButton>(page, "&Custom")->click();
    QVERIFY(slider->isEnabled());
    auto* medium = childWithText<QRadioButton>(page, "&Medium");
    medium->click();
    QVERIFY(!slider->isEnabled());
    // One exclusive group: only Medium is checked now.
    int checked = 0;
    // Counts over the whole page, so a button outside the group that stayed checked would be
    // noticed.
    for (QRadioButton* radio : page->findChildren<QRadioButton*>())
        checked += radio->isChecked() ? 1 : 0;
    QCOMPARE(checked, 1);
}

void TestDeblurWizard::artifactAnswers()
{
    DeblurWizard wizard;
    wizard.show();
    wizard.next();
    wizard.next();
    QWizardPage* page = wizard.page(2);
    auto* ringing = childWithText<QCheckBox>(page, "Reduce &ringing");
    auto* noise = childWithText<QCheckBox>(page, "Reduce &noise");
    QVERIFY(ringing && noise);
    QVERIFY(ringing->isChecked());
    QVERIFY(!noise->isChecked());
    // Both boxes are flipped from their defaults, so an accessor that returned a fixed default
    // would fail below.
    ringing->click();
    noise->click();
    wizard.button(QWizard::FinishButton)->click();
    QVERIFY(!wizard.dering());
    QVERIFY(wizard.denoise());
    QCOMPARE(wizard.blurSize(), 1);
}

void TestDeblurWizard::examplePictures()
{
    DeblurWizard wizard;
    int pictures = 0;
    for (int id : {1, 2}) {
        for (QLabel* label : wizard.page(id)->findChildren<QLabel*>()) {
            // Scaled contents mark the picture labels; the text labels on the pages are passed
            // over.
            if (!label->hasScaledContents())
                continue;
            ++pictures;
            // A null pixmap would mean that the picture was not loaded, although the label itself
            // exists.
            QVERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
            // Equal minimum and maximum sizes fix the label at 70x70, so the layout cannot stretch
            // the picture.
            QCOMPARE(label->minimumSize(), QSize(70, 70));
            QCOMPARE(label->maximumSize(), QSize(70, 70));
        }
    }
    // The loop checks the pictures it finds; this total over both pages catches one that is
    // missing.
    QCOMPARE(pictures, 5);
}

void TestDeblurWizard::cancelOnAnyPage_data()
{
    QTest::addColumn<int>("page");
    QTest::newRow("overview") << 0;
    QTest::newRow("blur size") << 1;
    QTest::newRow("artifacts") << 2;
}

void TestDeblurWizard::cancelOnAnyPage()
{
    QFETCH(int, page);

    DeblurWizard wizard;
    wizard.show();
    // Moves forward to the page under test; for page 0 the loop does not run.
    for (int i = 0; i < page; ++i)
        wizard.next();
    // Answers changed before cancelling must not reach the accessors.
    if (page >= 1)
        childWithText<QRadioButton>(wizard.page(1), "&Large")->click();
    if (page == 2)
        childWithText<QCheckBox>(wizard.page(2), "Reduce &noise")->click();
    wizard.button(QWizard::CancelButton)->click();
    QCOMPARE(wizard.result(), int(QDialog::Rejected));
    // 0 and 19 are the values held before an answer is accepted. They differ from the 1 and 3 that
    // accepting untouched pages gives, so copying the pages on cancel would show here.
    QCOMPARE(wizard.blurSize(), 0);
    QCOMPARE(wizard.customSize(), 19);
    QVERIFY(!wizard.isCustom());
    QVERIFY(wizard.dering());
    QVERIFY(!wizard.denoise());
}

void TestDeblurWizard::autoAnswer()
{
    DeblurWizard wizard;
    wizard.show();
    wizard.next();
    QWizardPage* page = wizard.page(1);
    // The page says in one line what Auto does.
    auto* hint = page->findChild<QLabel*>(QStringLiteral("autoHint"));
    QVERIFY(hint);
    QCOMPARE(hint->text(), QStringLiteral("Auto: the program measures the blur from the picture."));
    auto* autoButton = childWithText<QRadioButton>(page, "A&uto");
    QVERIFY(autoButton);
    QVERIFY(!autoButton->isChecked());
    autoButton->click();
    // Still one exclusive group.
    QVERIFY(!childWithText<QRadioButton>(page, "&Medium")->isChecked());
    wizard.button(QWizard::FinishButton)->click();
    QVERIFY(wizard.isAuto());
    QVERIFY(!wizard.isCustom());

    // A preset afterwards is not Auto.
    DeblurWizard again;
    again.show();
    again.next();
    // Uses a second wizard, because the first one has already been accepted with Auto.
    childWithText<QRadioButton>(again.page(1), "&Large")->click();
    again.button(QWizard::FinishButton)->click();
    QVERIFY(!again.isAuto());
    QCOMPARE(again.blurSize(), 2);
}

// Supplies main() with an application object. The .moc include after it is needed because the
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestDeblurWizard)
#include "test_deblur_wizard.moc"
