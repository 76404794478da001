#include "app/ui/web/saml_module.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>

#include "app/log/event_log.h"
#include "app/ui/web/saml_view_controller.h"

// QtGui's setter of the global share context (exported, not in a public header).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace {

// QtWebEngine makes the OpenGL context its compositor shares with the
// windows while QGuiApplication starts, when it is linked into the program.
// Loaded later it finds none (and dereferences the missing context), so it
// is made here, as QtWebEngine would have made it: the attribute for the
// windows that share it, the context (it may fail, offscreen: QtWebEngine
// then renders without OpenGL) and the OpenGL scene graph. Qt warns once
// that the attribute comes late; the windows made from now on share it.
void prepareLateWebEngine() {
  if (QOpenGLContext::globalShareContext()) return;  // QtWebEngine was linked into the program
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto* context = new QOpenGLContext(QCoreApplication::instance());
  const bool created = context->create();
  qt_gl_set_global_share_context(context);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGLRhi);
  krv::app::KRVEventLog::instance().debug(std::string("SAML Dialog: web engine loaded, shared OpenGL context ") +
                                          (created ? "made" : "unavailable"));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void krv_saml_window_factory(krv::app::SamlWindowFactory* factory) {
  prepareLateWebEngine();
  *factory = krv::app::KRVMacSAMLAuthViewController::factory();
}
