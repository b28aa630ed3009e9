// The "Sign in" window: draws the sign-in flow's current step, owns the
// e-mail field and the secret buffers (password and code) and wipes them, in
// its own memory and in the GUI's copies, as soon as they are spent. Owned by
// the header, which outlives nothing it points at; main thread only.
#pragma once

#include "ui/LayoutRecord.h"

#include <cstddef>
#include <string>

#include "auth/SignInFlow.h"

class SignInDialog {
public:
    explicit SignInDialog(auth::SignInFlow& flow);
    ~SignInDialog();  // wipes the secrets

    SignInDialog(const SignInDialog&) = delete;
    SignInDialog& operator=(const SignInDialog&) = delete;

    // "Login": starts the flow over, shows the window (again) as a modal in
    // front of everything, and puts the keyboard in the e-mail field.
    void open();
    // Once per frame: lets the flow apply what has arrived, then draws the
    // window while it is open and the user is signed out.
    void render(bool signedIn);

    bool isOpen() const { return shown; }
    // True when every byte of the password and code buffers is zero.
    bool secretBuffersWiped() const;

private:
    // Whether the resend cooldown runs; asks for the frame that ends it.
    bool cooldownShown() const;
    void drawContent();
    void drawError(const std::string& text);
    // After a click outside the dialog, gives the keyboard back to the field
    // that had it.
    void keepFieldFocus();
    // Closed by the user: the flow stops and the secrets go.
    void closeWindow();
    // Puts the keyboard in the code field when the code step asks for it.
    void takeCodeFocus();
    void drawStep(bool& drewButton);
    void submitCredentials();
    void submitCode();
    void cancel();
    void wipePassword();
    void wipeCode();

    auth::SignInFlow& flow;

    // Window state
    bool shown = false;
    bool focusEmail = false;     // keyboard into the e-mail field in the next frame
    bool focusPassword = false;  // likewise the password field, its text selected
    bool focusCode = false;      // likewise the code field
    // What the last frame showed: a change of step or an answer moves the focus.
    auth::SignInStep shownStep = auth::SignInStep::Closed;
    bool wasBusy = false;
    unsigned int typingField = 0;  // the GUI id of the field being typed in

    // Fields
    static constexpr std::size_t kEmailSize = 255;
    static constexpr std::size_t kPasswordSize = 129;
    static constexpr std::size_t kCodeSize = 33;
    char email[kEmailSize] = {};
    char password[kPasswordSize] = {};  // wiped as soon as it has been copied for a request
    char code[kCodeSize] = {};          // likewise
    // The GUI ids of the password and code fields, whose copies inside the
    // GUI's own state are wiped together with the buffers.
    unsigned int passwordInputId = 0;
    unsigned int codeInputId = 0;

    // Where the dialog's controls lie, for the debug log.
    LayoutRecord layout{"SignInDialog"};
};
