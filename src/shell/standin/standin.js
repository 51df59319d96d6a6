// Minimal page used until the real frontend is built into the program: it asks the backend
// whether a session is saved and shows the answer.
const out = document.getElementById("auth");
window.__VESK__
  .invoke("auth_status", {})
  .then((status) => {
    out.textContent = status.signed_in ? "yes" : "no";
    console.log("vesk-page auth_status " + JSON.stringify(status));
  })
  .catch((error) => {
    out.textContent = "error: " + error;
    console.log("vesk-page auth_status-error " + JSON.stringify(error));
  });
