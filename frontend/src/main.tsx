import { createRoot } from "react-dom/client";
import { NodeConsole } from "./NodeConsole";
import "./styles.css";

const root = document.getElementById("root");
if (root) createRoot(root).render(<NodeConsole />);
