// The makers of the LEAP, SecurID PAP, SAML and OIDC user machines.
#pragma once

class BaseBindTreeCtx;
class BndCtx;

BaseBindTreeCtx* authMakeLeapTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeSecurIdPapTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeSamlTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeOidcTreeCtx(BndCtx* context);
