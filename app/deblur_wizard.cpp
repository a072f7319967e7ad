/*
 * Builds the three wizard pages and turns their controls into plain values for the caller. Pages
 * that offer a choice register their controls as named fields, and DeblurWizard::accept() reads
 * those back by name, so the strings in registerField() and field() have to match. The getters
 * reflect the user's choices only after accept() has run, because nothing is copied while the user
 * is still choosing or when the wizard is cancelled.
 */
#include "app/deblur_wizard.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QSlider>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

#include "app/lucento_main_form.h"
#include "deblur/pipeline.h"

namespace {

constexpr int kExampleSide = 70;
constexpr int kGridHorizontalSpacing = 50;
constexpr int kGridVerticalSpacing = 20;

// A resource that does not load leaves an empty label of the same fixed size, so the grid keeps
// its shape.
QLabel* examplePicture(QWidget* parent, const QString& resource)
{
    auto* label = new QLabel(parent);
    label->setPixmap(QPixmap(resource));
    label->setFixedSize(kExampleSide, kExampleSide);
    label->setScaledContents(true);
    return label;
}

}  // namespace

DeblurWizard::DeblurWizard(QWidget* parent) : QWizard(parent)
{
    // The casts give the braced list one element type, which the loop needs to deduce it. List
    // order is page order, and the wizard owns a page once it is added.
    for (QWizardPage* page : {static_cast<QWizardPage*>(new IntroPage),
                              static_cast<QWizardPage*>(new BlurSizePage),
                              static_cast<QWizardPage*>(new ArtifactRemovalPage)}) {
        // Finish is available on every page.
        page->setFinalPage(true);
        addPage(page);
    }
    setButtonLayout({QWizard::Stretch, QWizard::BackButton, QWizard::NextButton,
                     QWizard::FinishButton, QWizard::CancelButton});
    setWindowTitle(tr("Deblur Wizard"));
}

// The flags are cleared first, so at most one of isAuto() and isCustom() is true afterwards. With
// either one set, m_blurSize keeps its old value, so callers test the flags before using
// blurSize(). Custom has no button field of its own: it is what remains when the other four are
// off. A slider at 4 is handed on as 4, not as the 5 px its label shows.
void DeblurWizard::accept()
{
    m_dering = field(QStringLiteral("dering")).toBool();
    m_denoise = field(QStringLiteral("denoise")).toBool();
    m_isCustom = false;
    m_isAuto = false;
    if (field(QStringLiteral("smallBlur")).toBool()) {
        m_blurSize = 0;
    } else if (field(QStringLiteral("mediumBlur")).toBool()) {
        m_blurSize = 1;
    } else if (field(QStringLiteral("largeBlur")).toBool()) {
        m_blurSize = 2;
    } else if (field(QStringLiteral("autoBlur")).toBool()) {
        m_isAuto = true;
    } else {
        m_isCustom = true;
        m_customSize = field(QStringLiteral("customBlur")).toInt();
    }
    // Comes last because it closes the dialog and notifies listeners, who may read the getters at
    // once.
    QWizard::accept();
}

// Registers no field. Finish pressed here still yields a full set of answers, since the later
// pages already exist with their defaults: blurSize() 1, dering() true, denoise() false.
IntroPage::IntroPage(QWidget* parent) : QWizardPage(parent)
{
    setTitle(tr("Overview"));
    auto* label = new QLabel(
        tr("This wizard will guide you to use this program and set a few parameters. "
           "Click \"finish\" to accept the current settings. "),
        this);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
}

BlurSizePage::BlurSizePage(QWidget* parent) : QWizardPage(parent)
{
    setTitle(tr("Blur size"));

    // Sharing this page as parent makes the five buttons one exclusive group.
    auto* smallButton = new QRadioButton(tr("&Small"), this);
    auto* mediumButton = new QRadioButton(tr("&Medium"), this);
    auto* largeButton = new QRadioButton(tr("&Large"), this);
    auto* customButton = new QRadioButton(tr("&Custom"), this);
    auto* autoButton = new QRadioButton(tr("A&uto"), this);
    auto* autoHint = new QLabel(Ui::autoBlurHint(), this);
    autoHint->setObjectName(QStringLiteral("autoHint"));
    autoHint->setWordWrap(true);
    mediumButton->setChecked(true);

    auto* slider = new QSlider(Qt::Horizontal, this);
    // Set before valueChanged is connected: a new minimum can move the slider, which would
    // otherwise call UpdateBlurSizeLabel() while m_sizeLabel is still null.
    slider->setRange(blur_limits::kMinSide, blur_limits::kMaxSide);
    slider->setMaximumWidth(100);
    slider->setEnabled(false);
    // The signal also fires with false, so leaving Custom locks the slider again.
    connect(customButton, &QRadioButton::toggled, slider, &QSlider::setEnabled);
    connect(slider, &QSlider::valueChanged, this, &BlurSizePage::UpdateBlurSizeLabel);

    m_sizeLabel = new QLabel(tr("3 px * 3 px"), this);
    m_sizeLabel->setStyleSheet(QStringLiteral("QLabel {margin-left:5px}"));

    registerField(QStringLiteral("smallBlur"), smallButton);
    registerField(QStringLiteral("mediumBlur"), mediumButton);
    registerField(QStringLiteral("largeBlur"), largeButton);
    // Bound to the slider and not to the Custom button, so the field carries a number.
    registerField(QStringLiteral("customBlur"), slider);
    registerField(QStringLiteral("autoBlur"), autoButton);

    auto* grid = new QGridLayout(this);
    grid->addWidget(examplePicture(this, QStringLiteral(":/label/Resources/small.png")), 0, 1);
    grid->addWidget(smallButton, 0, 0);
    grid->addWidget(examplePicture(this, QStringLiteral(":/label/Resources/medium.png")), 1, 1);
    grid->addWidget(mediumButton, 1, 0);
    grid->addWidget(examplePicture(this, QStringLiteral(":/label/Resources/large.png")), 2, 1);
    grid->addWidget(largeButton, 2, 0);
    grid->addWidget(customButton, 3, 0);
    grid->addWidget(slider, 3, 1);
    grid->addWidget(m_sizeLabel, 4, 1, Qt::AlignCenter);
    grid->addWidget(autoButton, 5, 0);
    grid->addWidget(autoHint, 5, 1, 1, 2);
    grid->addItem(new QSpacerItem(100, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2,
                  4, 1);
    grid->setHorizontalSpacing(kGridHorizontalSpacing);
    grid->setVerticalSpacing(kGridVerticalSpacing);
}

void BlurSizePage::UpdateBlurSizeLabel(int value)
{
    // Kernel sizes are odd: an even value stands for the next odd one.
    m_sizeLabel->setText(tr("%1 px * %1 px").arg(oddBlurSide(value)));
}

ArtifactRemovalPage::ArtifactRemovalPage(QWidget* parent) : QWizardPage(parent)
{
    setTitle(tr("Reduce artifact"));

    auto* ringBox = new QCheckBox(tr("Reduce &ringing"), this);
    ringBox->setChecked(true);
    auto* noiseBox = new QCheckBox(tr("Reduce &noise"), this);
    noiseBox->setChecked(false);
    registerField(QStringLiteral("dering"), ringBox);
    registerField(QStringLiteral("denoise"), noiseBox);

    auto* grid = new QGridLayout(this);
    grid->addWidget(ringBox, 0, 0);
    grid->addWidget(examplePicture(this, QStringLiteral(":/label/Resources/ringing.png")), 0, 1);
    grid->addWidget(noiseBox, 1, 0);
    grid->addWidget(examplePicture(this, QStringLiteral(":/label/Resources/noise.png")), 1, 1);
    // Takes up the spare width, so that boxes and pictures stay together at the left.
    grid->addItem(new QSpacerItem(100, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2,
                  2, 1);
    grid->setHorizontalSpacing(kGridHorizontalSpacing);
    grid->setVerticalSpacing(kGridVerticalSpacing);
}
