// The test page's own script: it records policy violations for the tests to read.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});
window.testScriptRan = true;
