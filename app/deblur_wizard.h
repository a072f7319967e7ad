#pragma once

#include <QWizard>
#include <QWizardPage>

#include "deblur/pipeline.h"

class QLabel;

// Asks for the blur size and the artifact options when a picture is opened.
// It always starts from its own defaults: Medium, ringing on, noise off.
class DeblurWizard : public QWizard {
    Q_OBJECT

public:
    explicit DeblurWizard(QWidget* parent = nullptr);

    void accept() override;

    int blurSize() const { return m_blurSize; }
    int customSize() const { return m_customSize; }
    bool isCustom() const { return m_isCustom; }
    // The run measures the blur size itself.
    bool isAuto() const { return m_isAuto; }
    bool dering() const { return m_dering; }
    bool denoise() const { return m_denoise; }

private:
    int m_blurSize = 0;     // 0 Small, 1 Medium, 2 Large
    int m_customSize = blur_limits::kSmall;  // raw slider value, may be even
    bool m_isCustom = false;
    bool m_isAuto = false;
    bool m_dering = true;
    bool m_denoise = false;
};

class IntroPage : public QWizardPage {
    Q_OBJECT

public:
    explicit IntroPage(QWidget* parent = nullptr);
};

class BlurSizePage : public QWizardPage {
    Q_OBJECT

public:
    explicit BlurSizePage(QWidget* parent = nullptr);

public slots:
    void UpdateBlurSizeLabel(int value);

private:
    QLabel* m_sizeLabel = nullptr;
};

class ArtifactRemovalPage : public QWizardPage {
    Q_OBJECT

public:
    explicit ArtifactRemovalPage(QWidget* parent = nullptr);
};
